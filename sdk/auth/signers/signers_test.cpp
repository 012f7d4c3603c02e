#include "sdk/auth/signers/signers.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/auth/signers/openssl_test_support.h"
#include "sdk/errors/errors.h"

namespace morvex::sdk::signers {
namespace {

using testsupport::Openssl;

TEST(SignersTest, ShaHmac1MatchesOpenssl) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  struct Case {
    std::string source;
    std::string secret;
  };
  const Case cases[] = {
      {"GET&%2F&AccessKeyId%3Dk", "secret&"},
      {"", "k"},
      {std::string("bin\0ary\xff", 8), "s p a c e&"},
      {"POST\napplication/json\n", std::string(100, 'x')},
  };
  for (const auto& c : cases) {
    std::string sig = ShaHmac1(c.source, c.secret);
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(sig, testsupport::OpensslHmacSha1(dir, c.source, c.secret)) << c.secret;
  }
}

TEST(SignersTest, Sha256WithRsaVerifiedByOpenssl) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string keyFile = dir.Path() + "/key.pem";
  Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyFile});
  std::ifstream in(keyFile);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  std::string body = testsupport::PemBody(pem);
  ASSERT_NE(body.find('\n'), body.size() - 1) << "the key text spans several lines";

  for (std::string source : {"GET\n/path", "", "x-vyq-signature-method:SHA256withRSA\n"}) {
    auto sig = Sha256WithRsa(source, body);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(testsupport::OpensslVerifySha256(dir, keyFile, source, *sig)) << source;
    EXPECT_FALSE(testsupport::OpensslVerifySha256(dir, keyFile, source + "!", *sig));
  }
  // Carriage returns inside the key text are skipped too.
  std::string crlf;
  for (char c : body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto sig = Sha256WithRsa("data", crlf);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(testsupport::OpensslVerifySha256(dir, keyFile, "data", *sig));
}

TEST(SignersTest, Sha256WithRsaRefusesOtherKeys) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string ecFile = dir.Path() + "/ec.pem";
  Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ecFile});
  std::string rsaFile = dir.Path() + "/rsa.pem";
  Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", rsaFile});
  // The same RSA key in the older PKCS #1 form.
  std::string pkcs1 = Openssl({"rsa", "-in", rsaFile, "-traditional"});
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  std::ifstream in(ecFile);
  std::string ec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream rin(rsaFile);
  std::string rsa((std::istreambuf_iterator<char>(rin)), std::istreambuf_iterator<char>());

  struct Case {
    std::string secret;
    std::string reason;
  };
  const Case cases[] = {
      {"not base64!", "is not base64"},
      {"", "is not a PKCS #8 key"},
      {"aGVsbG8=", "is not a PKCS #8 key"},
      {testsupport::PemBody(pkcs1), "is not a PKCS #8 key"},
      {testsupport::PemBody(ec), "is not an RSA key"},
      // Trailing bytes after the key.
      {base::Base64Encode(*base::Base64Decode(testsupport::PemBody(rsa)) + "x"),
       "is not a PKCS #8 key"},
  };
  for (const auto& c : cases) {
    auto sig = Sha256WithRsa("data", c.secret);
    ASSERT_FALSE(sig) << c.reason;
    const auto* e = errors::AsClientError(sig.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrorCode(), "SDK.ClientError");
    EXPECT_EQ(e->Message(), "cannot sign with SHA256withRSA: the private key " + c.reason);
  }
}

}  // namespace
}  // namespace morvex::sdk::signers
