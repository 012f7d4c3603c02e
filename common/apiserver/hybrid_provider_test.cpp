#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/apiserver/apiserver.h"
#include "common/apiserver/internal.h"
#include "common/apiserver/providers.h"
#include "common/apiserver/signing_fixture.h"
#include "common/apiserver/test_fixture.h"
#include "common/networkcategory/networkcategory.h"
#include "common/util/osutil/osutil.h"
#include "testing/server/fake_server.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::InstallTree;

// Whether signatureB64 is the MD5 RSASSA-PKCS1-v1_5 signature of text by the fixture key.
bool VerifiesWithFixtureKey(const std::string& text, const std::string& signatureB64) {
  std::string sig(signatureB64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(signatureB64.data()),
                          static_cast<int>(signatureB64.size()));
  if (n < 0) return false;
  size_t pad = 0;
  for (size_t i = signatureB64.size(); i > 0 && signatureB64[i - 1] == '='; --i) ++pad;
  sig.resize(static_cast<size_t>(n) - pad);
  BIO* bio = BIO_new_mem_buf(testutil::kFixturePublicKey, -1);
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_md5(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The 36-character lower-case form of a version-4 UUID.
bool IsUUID4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(RsaSignTest, MatchesASignatureMadeByAnotherTool) {
  testutil::CapturedLog log;
  EXPECT_EQ(rsaSign(log.logger, testutil::kFixtureSignedText, testutil::kFixturePrivateKey),
            testutil::kFixtureSignature);
  EXPECT_TRUE(VerifiesWithFixtureKey(testutil::kFixtureSignedText, testutil::kFixtureSignature));
  // Text before the block does not matter; only the first block counts.
  EXPECT_EQ(rsaSign(log.logger, testutil::kFixtureSignedText,
                    std::string("leading text\n") + testutil::kFixturePrivateKey +
                        "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
            testutil::kFixtureSignature);
}

TEST(RsaSignTest, BadKeysGiveAnEmptySignatureAndOneErrorLine) {
  struct Case {
    const char* name;
    std::string key;
    std::string wantLog;
  };
  std::vector<Case> cases = {
      {"no block", "not a key at all", "private key error"},
      {"empty", "", "private key error"},
      {"not a key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "PKCS #1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::CapturedLog log;
    EXPECT_EQ(rsaSign(log.logger, "text", c.key), "");
    auto lines = log.writer->Matching({"level=error"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.wantLog));
  }
}

// A registered managed instance in a temporary tree, and a fake server whose certificate
// carries the names the region id forms with loopback suffixes.
class HybridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    requester::SetRootCAProviders({std::make_shared<PemCA>(server_.CA().CertPem())});
    std::string port = std::to_string(server_.Port());
    env_.Set("MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX", "-vpc.localhost:" + port);
    env_.Set("MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DASH", "-pub.localhost:" + port);
    env_.Set("MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DOT", ".dot.localhost:" + port);
    networkcategory::Set("");
  }
  void TearDown() override {
    requester::ResetForTest();
    networkcategory::Set("");
  }
  void Register(const std::string& networkMode) {
    auto h = tree_.P() / "hybrid";
    InstallTree::Write(h / "instance-id", "mi-0123456789\n", 0600);
    InstallTree::Write(h / "machine-id", "001_00112233445566778899aabbccddeeff", 0600);
    InstallTree::Write(h / "region-id", "cn-hyb", 0600);
    InstallTree::Write(h / "pri-key", testutil::kFixturePrivateKey, 0600);
    InstallTree::Write(h / "network-mode", networkMode, 0600);
  }

  class PemCA final : public requester::CACertificateProvider {
   public:
    explicit PemCA(std::string pem) : pem_(std::move(pem)) {}
    base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override { return pem_; }
    std::string Name() override { return "TestCA"; }

   private:
    std::string pem_;
  };

  server::FakeServer server_{
      {}, {"cn-hyb-pub.localhost", "cn-hyb.dot.localhost", "cn-hyb-vpc.localhost"}};
  InstallTree tree_;
  testutil::EnvGuard env_;
  testutil::CapturedLog log_;
};

TEST_F(HybridTest, UnregisteredMachinesGetNothing) {
  auto headers = std::make_shared<HybridModeHTTPHeadersProvider>();
  HybridModeProvider p(headers);
  for (bool withRegion : {false, true}) {
    // A region id without the instance id is no registration.
    if (withRegion) InstallTree::Write(tree_.P() / "hybrid" / "region-id", "cn-hyb");
    auto domain = p.ServerDomain(log_.logger);
    ASSERT_FALSE(domain);
    EXPECT_TRUE(domain.error().Is(requester::ErrNotProvided()));
    auto signed_ = p.ExtraHTTPHeaders(log_.logger);
    ASSERT_TRUE(signed_.err);
    EXPECT_TRUE(signed_.err->Is(requester::ErrNotProvided()));
  }
  // Registered, but with an empty region id.
  InstallTree::Write(tree_.P() / "hybrid" / "instance-id", "mi-1");
  InstallTree::Write(tree_.P() / "hybrid" / "region-id", " \n");
  EXPECT_FALSE(p.RegionId(log_.logger));
  EXPECT_EQ(networkcategory::Get(), networkcategory::kUnknown);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HybridTest, TheNetworkModeChoosesTheDomain) {
  std::string port = std::to_string(server_.Port());
  HybridModeProvider p(std::make_shared<HybridModeHTTPHeadersProvider>());

  Register("vpc\n");
  EXPECT_EQ(p.RegionId(log_.logger).value_or("?"), "cn-hyb");
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "cn-hyb-vpc.localhost:" + port);
  EXPECT_TRUE(server_.Requests().empty()) << "the intranet domain is taken unchecked";
  EXPECT_EQ(networkcategory::Get(), networkcategory::kHybrid);

  Register("public");
  server_.SetReply("GET", "/tarsk/api/connection_detect", {200, "ok"});
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "cn-hyb-pub.localhost:" + port);
  auto probes = server_.RequestsTo("/tarsk/api/connection_detect");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].HeaderValue("Host"), "cn-hyb-pub.localhost:" + port);

  server_.SetReply("GET", "/tarsk/api/connection_detect", {200, "not ok"});
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "cn-hyb.dot.localhost:" + port);
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/connection_detect").size(), 2u)
      << "the dot form is taken unchecked";
}

TEST_F(HybridTest, ARegionIdThatIsNoHostNameIsRefused) {
  Register("vpc");
  InstallTree::Write(tree_.P() / "hybrid" / "region-id", "evil.example/x?");
  HybridModeProvider p(std::make_shared<HybridModeHTTPHeadersProvider>());
  auto domain = p.ServerDomain(log_.logger);
  ASSERT_FALSE(domain);
  EXPECT_THAT(domain.error().Message(), HasSubstr("invalid region id"));
}

TEST_F(HybridTest, SignedHeadersAreFreshForEveryRequestAndVerify) {
  Register("vpc");
  HybridModeHTTPHeadersProvider p;
  int64_t before = internal::UnixMilliNow();
  auto first = p.ExtraHTTPHeaders(log_.logger);
  auto second = p.ExtraHTTPHeaders(log_.logger);
  int64_t after = internal::UnixMilliNow();
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  for (const auto* h : {&first.headers, &second.headers}) {
    EXPECT_EQ(h->at("x-vyq-instance-id"), "mi-0123456789");
    int64_t stamp = std::stoll(h->at("x-vyq-timestamp"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(IsUUID4(h->at("x-vyq-request-id"))) << h->at("x-vyq-request-id");
    // The signed text has no separators.
    std::string text = "mi-0123456789001_00112233445566778899aabbccddeeff" +
                       h->at("x-vyq-timestamp") + h->at("x-vyq-request-id");
    EXPECT_TRUE(VerifiesWithFixtureKey(text, h->at("x-vyq-signature")));
    auto ip = osutil::ExternalIP();
    EXPECT_EQ(h->count("X-Client-IP"), ip ? 1u : 0u);
    if (ip) {
      EXPECT_EQ(h->at("X-Client-IP"), *ip);
    }
  }
  EXPECT_NE(first.headers.at("x-vyq-request-id"), second.headers.at("x-vyq-request-id"));
  EXPECT_NE(first.headers.at("x-vyq-signature"), second.headers.at("x-vyq-signature"));
  // Neither the signature nor the signed text is logged.
  std::string text = log_.writer->Text();
  EXPECT_THAT(text, HasSubstr("Hybrid request:"));
  EXPECT_THAT(text, Not(HasSubstr(first.headers.at("x-vyq-signature"))));
  EXPECT_THAT(text, Not(HasSubstr("001_00112233445566778899aabbccddeeff")));
}

TEST_F(HybridTest, AKeyFileWithoutAKeyStillGivesTheHeaders) {
  Register("vpc");
  InstallTree::Write(tree_.P() / "hybrid" / "pri-key", "no key here");
  auto got = HybridModeHTTPHeadersProvider().ExtraHTTPHeaders(log_.logger);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.headers.at("x-vyq-signature"), "");
  EXPECT_EQ(got.headers.at("x-vyq-instance-id"), "mi-0123456789");
}

TEST_F(HybridTest, TheServerReceivesVerifiableSignedHeaders) {
  Register("vpc");
  auto headers = std::make_shared<HybridModeHTTPHeadersProvider>();
  requester::SetAPIServerProviders({std::make_shared<HybridModeProvider>(headers)});
  auto domain = requester::GetServerDomain(log_.logger);
  ASSERT_TRUE(domain) << domain.error().Message();
  auto extra = requester::GetExtraHTTPHeaders(log_.logger);
  ASSERT_FALSE(extra.err);
  server_.SetReply("GET", "/tarsk/api/v1/ping", {200, "pong"});
  auto reply = HttpGetWithSpecifiedHeader(log_.logger, "https://" + *domain + "/tarsk/api/v1/ping",
                                          extra.headers);
  ASSERT_FALSE(reply.err) << reply.err->Message();
  auto requests = server_.RequestsTo("/tarsk/api/v1/ping");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.HeaderValue("x-vyq-instance-id"), "mi-0123456789");
  EXPECT_TRUE(VerifiesWithFixtureKey("mi-0123456789001_00112233445566778899aabbccddeeff" +
                                         r.HeaderValue("x-vyq-timestamp") +
                                         r.HeaderValue("x-vyq-request-id"),
                                     r.HeaderValue("x-vyq-signature")));
}

}  // namespace
}  // namespace morvex::apiserver
