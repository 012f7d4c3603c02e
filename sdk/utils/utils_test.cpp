#include "sdk/utils/utils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/executil.h"

namespace morvex::sdk::utils {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int64_t unixSeconds) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds));
}

TEST(UtilsTest, NoncesAreUniqueAndKeepTheirNibbles) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto nonce = GetUUID();
    ASSERT_TRUE(nonce) << nonce.error().Message();
    ASSERT_EQ(nonce->size(), 32u);
    ASSERT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos) << *nonce;
    ASSERT_EQ((*nonce)[12], '2') << *nonce;
    ASSERT_NE(std::string("89ab").find((*nonce)[16]), std::string::npos) << *nonce;
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(UtilsTest, RandStringBytesGivesLettersOnly) {
  std::string s = RandStringBytes(4096);
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  // Both halves of the alphabet turn up in so many draws.
  EXPECT_NE(s.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_NE(s.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_TRUE(RandStringBytes(0).empty());
}

TEST(UtilsTest, Md5Base64) {
  EXPECT_EQ(GetMD5Base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(GetMD5Base64("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(GetMD5Base64(std::string("\0\xff", 2)).size(), 24u);
}

TEST(UtilsTest, TimeTexts) {
  struct Case {
    int64_t unix;
    const char* iso;
    const char* http;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
      // Past the 32-bit limit of time_t, and a leap day.
      {2214172799, "2040-02-29T23:59:59Z", "Wed, 29 Feb 2040 23:59:59 GMT"},
      {4102444800, "2100-01-01T00:00:00Z", "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetTimeInFormatISO8601(At(c.unix)), c.iso);
    EXPECT_EQ(GetTimeInFormatRFC2616(At(c.unix)), c.http);
  }
  // A fraction of a second is cut, not rounded.
  auto late = At(784111777) + std::chrono::milliseconds(999);
  EXPECT_EQ(GetTimeInFormatISO8601(late), "1994-11-06T08:49:37Z");
  EXPECT_EQ(GetTimeInFormatRFC2616(late), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(GetTimeInFormatISO8601().size(), 20u);
  EXPECT_EQ(GetTimeInFormatRFC2616().size(), 29u);
}

TEST(UtilsTest, UrlFormedMap) {
  EXPECT_EQ(GetUrlFormedMap({{"b", "x y"}, {"a", "1&2"}}), "a=1%262&b=x+y");
  EXPECT_EQ(GetUrlFormedMap({{"k", "~*"}}), "k=~%2A");
  EXPECT_EQ(GetUrlFormedMap({}), "");
  EXPECT_EQ(GetUrlFormedMap({{"e", ""}, {"Z", "-_."}}), "Z=-_.&e=");
  EXPECT_EQ(GetUrlFormedMap({{"n\xc3\xa4me", "a/b=c"}}), "n%C3%A4me=a%2Fb%3Dc");
}

TEST(UtilsTest, MaskSecrets) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"a=1&SecurityToken=tok&b=2", "a=1&SecurityToken=******&b=2"},
      {"/?Signature=abc", "/?Signature=******"},
      {"BearerToken=b", "BearerToken=******"},
      {"GET&%2F&AccessKeyId%3Dk%26SecurityToken%3Dsecret%26SignatureMethod%3DHMAC-SHA1",
       "GET&%2F&AccessKeyId%3Dk%26SecurityToken%3D******%26SignatureMethod%3DHMAC-SHA1"},
      {"GET\nx-vyq-bearer-token:b\nx-vyq-security-token:t\n/path",
       "GET\nx-vyq-bearer-token:******\nx-vyq-security-token:******\n/path"},
      // Names inside other names, and empty values, stay as they are.
      {"SignatureMethod=HMAC&MySecurityToken=x&Signature=",
       "SignatureMethod=HMAC&MySecurityToken=x&Signature="},
      {"no secrets here", "no secrets here"},
      // The value sent by an operation that carries secrets, before or after its action,
      // plain and as in a string to sign; other operations' values and names that only
      // end in "Value" stay.
      {"Action=CreateSecretParameter&Name=n&Value=s3cret&x=1",
       "Action=CreateSecretParameter&Name=n&Value=******&x=1"},
      {"/?Value=s%26t&Action=UpdateSecretParameter", "/?Value=******&Action=UpdateSecretParameter"},
      {"POST&%2F&Action%3DUpdateSecretParameter%26Value%3Ds%2526t%26Version%3D1",
       "POST&%2F&Action%3DUpdateSecretParameter%26Value%3D******%26Version%3D1"},
      {"Action=CreateParameter&Value=plain", "Action=CreateParameter&Value=plain"},
      {"Action=GetSecretParameter&Filter.1.Value.1=x&MyValue=y",
       "Action=GetSecretParameter&Filter.1.Value.1=x&MyValue=y"},
      {"XAction=CreateSecretParameter&Value=v", "XAction=CreateSecretParameter&Value=v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.text), c.masked) << c.text;
  }
  EXPECT_TRUE(IsSecretParam("Signature"));
  EXPECT_FALSE(IsSecretParam("signature"));
  EXPECT_TRUE(IsSecretHeader("X-Vyq-Security-Token"));
  EXPECT_TRUE(IsSecretHeader("authorization"));
  EXPECT_FALSE(IsSecretHeader("x-vyq-signature-method"));
}

TEST(UtilsTest, DebugSwitchIsReadOnceAtStart) {
  struct Case {
    std::optional<std::string> debug;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"sdk", true},  {"http,sdk", true},
      {"sdk,http", true},    {"SDK", false}, {"http, sdk", false},
      {"sdk ", false},       {"", false},    {"sdkx", false},
  };
  for (const auto& c : cases) {
    auto cmd = executil::Command(SDK_DEBUG_PROBE);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (c.debug) env.push_back("DEBUG=" + *c.debug);
    cmd.Env = env;
    std::string out;
    auto r = cmd.Output(out);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(out, c.on ? "trace on\n" : "") << (c.debug ? *c.debug : "(unset)");
  }
}

}  // namespace
}  // namespace morvex::sdk::utils
