#include "testing/server/signature_check.h"

#include <gtest/gtest.h>

namespace morvex::server {
namespace {

RecordedRequest Request(std::string method, std::string path, std::string query,
                        std::vector<Header> headers = {}, std::string body = "") {
  RecordedRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The expected signatures were made with the openssl program over the strings written
// here by hand from the signing rules.
TEST(SignatureCheckTest, RpcRequests) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    RecordedRequest request;
    std::string stringToSign;  // "" to skip
    std::string error;         // a part of the error; "" when the check holds
  } cases[] = {
      {"blank, star and tilde",
       Request("GET", "/",
               "Action=Do&Name=a+b%2A%7E&Signature=SvN9Wn1yooq6fXuEyLPV%2FqJu9f4%3D&Z="),
       "GET&%2F&Action%3DDo%26Name%3Da%2520b%252A~%26Z%3D", ""},
      {"a form parameter replaces a query one",
       Request("POST", "/", "A=1&B=query&Signature=f7A6kP2ndaqYw2%2FJOes6DuJh5EU%3D",
               {{"Content-Type", form}}, "B=form"),
       "POST&%2F&A%3D1%26B%3Dform", ""},
      {"wrong secret",
       Request("POST", "/", "A=1&B=form&Signature=SvN9Wn1yooq6fXuEyLPV%2FqJu9f4%3D"), "",
       "is not f7A6kP2ndaqYw2/JOes6DuJh5EU="},
      {"keys out of order", Request("GET", "/", "b=1&a=2&Signature=x"), "", "query key a after b"},
      {"a key twice", Request("GET", "/", "a=1&a=2"), "", "query key a after a"},
      {"capitals first", Request("GET", "/", "a=1&B=2"), "", "query key B after a"},
      {"no signature", Request("GET", "/", "A=1"), "", "no Signature"},
  };
  for (const auto& c : cases) {
    if (!c.stringToSign.empty()) {
      EXPECT_EQ(RpcStringToSign(c.request), c.stringToSign) << c.name;
    }
    const std::string got = CheckRpcRequest(c.request, "sk");
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(SignatureCheckTest, RoaRequests) {
  const std::string emptyMd5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  auto roa = [&](std::string md5, std::string authorization) {
    return Request("GET", "/p/a%20b", "k=v%20w&e=",
                   {{"Accept", "application/json"},
                    {"Content-MD5", md5},
                    {"Content-Type", "application/octet-stream"},
                    {"Date", "Thu, 01 Jan 2026 00:00:00 GMT"},
                    {"x-vyq-signature-method", "HMAC-SHA1"},
                    {"X-Vyq-Other", "not signed"},
                    {"x-vyq-a", "1"},
                    {"Authorization", std::move(authorization)}});
  };
  const std::string good = "vyq ak:iY5Xj9kKSIKsFpPVH+lH6TUA0jk=";
  EXPECT_EQ(RoaStringToSign(roa(emptyMd5, good)),
            "GET\napplication/json\n" + emptyMd5 +
                "\napplication/octet-stream\nThu, 01 Jan 2026 00:00:00 GMT\nx-vyq-a:1\n"
                "x-vyq-signature-method:HMAC-SHA1\n/p/a b?e&k=v w");
  EXPECT_EQ(CheckRoaRequest(roa(emptyMd5, good), "ak", "sk"), "");
  EXPECT_NE(CheckRoaRequest(roa(emptyMd5, good), "other", "sk"), "");
  EXPECT_NE(CheckRoaRequest(roa(emptyMd5, "vyq ak:AAAA"), "ak", "sk"), "");
  EXPECT_NE(CheckRoaRequest(roa("AAAA", good), "ak", "sk").find("Content-MD5"), std::string::npos);
}

}  // namespace
}  // namespace morvex::server
