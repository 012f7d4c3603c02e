#include "sdk/auth/auth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/executil.h"
#include "common/util/endpoints.h"
#include "sdk/auth/signers/openssl_test_support.h"
#include "sdk/errors/errors.h"
#include "sdk/requests/params.h"

namespace morvex::sdk::auth {
namespace {

using requests::Boolean;
using requests::Integer;
using requests::Param;

// An access-key signer of HMAC-SHA1, or of SHA256withRSA with a key text.
class TestSigner : public signers::Signer {
 public:
  std::string id = "AKID";
  std::string secret = "sec";
  std::string name = "HMAC-SHA1";
  std::string version = "1.0";
  std::map<std::string, std::string> extra;
  std::optional<base::Error> idError;
  bool rsa = false;
  bool bearer = false;

  base::Result<std::string> GetAccessKeyId() override {
    if (idError) return base::Fail(*idError);
    return bearer ? "" : id;
  }
  std::map<std::string, std::string> GetExtraParam() override { return extra; }
  std::string GetName() override { return name; }
  std::string GetType() override { return ""; }
  std::string GetVersion() override { return version; }
  base::Result<std::string> Sign(std::string_view s, std::string_view suffix) override {
    if (bearer) return std::string();
    if (rsa) return signers::Sha256WithRsa(s, secret);
    return signers::ShaHmac1(s, secret + std::string(suffix));
  }
};

// The agent's secret-parameter read, as the orchestration client declares it.
struct GetSecretParameterRequest : requests::DeclaredRequest<GetSecretParameterRequest> {
  Boolean WithDecryption;
  Integer ParameterVersion;
  std::string Name;
  GetSecretParameterRequest() {
    InitWithApiInfo("jyv", "2019-06-01", "GetSecretParameter", "jyv", "openAPI");
    SetScheme("HTTPS");
    SetDomain("jyv.example.test");
  }
  static auto ParamFields() {
    using R = GetSecretParameterRequest;
    return std::make_tuple(Param("WithDecryption", &R::WithDecryption, requests::kQuery),
                           Param("ParameterVersion", &R::ParameterVersion, requests::kQuery),
                           Param("Name", &R::Name, requests::kQuery));
  }
};

class SignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    SetTime("2024-05-01T08:30:00Z", "Wed, 01 May 2024 08:30:00 GMT");
    SetNonceSource([this]() -> base::Result<std::string> { return nonce_; });
  }
  void TearDown() override {
    SetDateSource(nullptr);
    SetNonceSource(nullptr);
  }
  void SetTime(std::string iso, std::string http) {
    SetDateSource([iso, http](DateFormat f) { return f == DateFormat::kISO8601 ? iso : http; });
  }

  testsupport::TempDir dir_;
  std::string nonce_ = "0123456789abcdef0123456789abcdef";
};

TEST_F(SignTest, RpcStringToSignAndSignature) {
  GetSecretParameterRequest req;
  req.Name = "my param*~";
  req.ParameterVersion = "2";
  req.WithDecryption = "true";
  ASSERT_TRUE(req.InitParams());
  TestSigner signer;
  signer.extra = {{"SecurityToken", "tok"}};
  ASSERT_TRUE(Sign(req, signer, "cn-test"));

  // Written by hand from the signing rules: keys in byte order (capitals first), values
  // encoded twice, a blank as %2520, "*" as %252A, "~" kept, SignatureType empty.
  const std::string expected =
      "POST&%2F&AccessKeyId%3DAKID%26Action%3DGetSecretParameter%26Format%3DJSON%26Name%3Dmy%"
      "2520param%252A~%26ParameterVersion%3D2%26RegionId%3Dcn-test%26SecurityToken%3Dtok%"
      "26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%3D0123456789abcdef0123456789abcdef%"
      "26SignatureType%3D%26SignatureVersion%3D1.0%26Timestamp%3D2024-05-01T08%253A30%253A00Z%"
      "26Version%3D2019-06-01%26WithDecryption%3Dtrue";
  EXPECT_EQ(req.GetStringToSign(), expected);
  const std::string signature = testsupport::OpensslHmacSha1(dir_, expected, "sec&");
  EXPECT_EQ(req.GetQueryParams().at("Signature"), signature);

  std::string url = req.BuildUrl();
  EXPECT_NE(url.find("&Name=my+param%2A~&"), std::string::npos) << url;
  EXPECT_NE(url.find("&SignatureType=&"), std::string::npos) << url;
  EXPECT_NE(url.find("&Signature=" + util::QueryEscape(signature)), std::string::npos) << url;
  EXPECT_EQ(req.GetHeaders().at("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.GetContent(), "");
  EXPECT_EQ(*req.GetBodyReader(), "");
}

TEST_F(SignTest, RpcRetryHasANewNonceAndTimeAndOneSignature) {
  GetSecretParameterRequest req;
  req.Name = "p";
  ASSERT_TRUE(req.InitParams());
  TestSigner signer;
  ASSERT_TRUE(Sign(req, signer, "cn-test"));
  std::string first = req.GetStringToSign();

  nonce_ = "fedcba9876543210fedcba9876543210";
  SetTime("2024-05-01T08:30:01Z", "");
  ASSERT_TRUE(Sign(req, signer, "cn-test"));
  std::string second = req.GetStringToSign();
  EXPECT_NE(first, second);
  EXPECT_EQ(second.find("Signature%3D"), std::string::npos) << "the old signature is not signed";
  EXPECT_NE(second.find("SignatureNonce%3Dfedcba9876543210fedcba9876543210"), std::string::npos);
  EXPECT_NE(second.find("Timestamp%3D2024-05-01T08%253A30%253A01Z"), std::string::npos);
  EXPECT_EQ(req.GetQueryParams().at("Signature"),
            testsupport::OpensslHmacSha1(dir_, second, "sec&"));
  std::string url = req.BuildUrl();
  EXPECT_EQ(url.find("Signature="), url.rfind("Signature=")) << url;
}

TEST_F(SignTest, RpcRegionIdFormParamsAndExtraParams) {
  requests::RpcRequest req;
  req.InitWithApiInfo("jyv", "v1", "Put", "", "");
  req.addQueryParam("RegionId", "");
  req.addQueryParam("Value", "query");
  req.addFormParam("Value", "form value");
  req.addFormParam("Other", "o");
  TestSigner signer;
  signer.extra = {{"Extra", "e"}, {"Format", "XML"}};
  ASSERT_TRUE(Sign(req, signer, "cn-test"));
  const std::string expected =
      "POST&%2F&AccessKeyId%3DAKID%26Action%3DPut%26Extra%3De%26Format%3DXML%26Other%3Do%"
      "26RegionId%3D%26SignatureMethod%3DHMAC-SHA1%26SignatureNonce%"
      "3D0123456789abcdef0123456789abcdef%26SignatureType%3D%26SignatureVersion%3D1.0%"
      "26Timestamp%3D2024-05-01T08%253A30%253A00Z%26Value%3Dform%2520value%26Version%3Dv1";
  EXPECT_EQ(req.GetStringToSign(), expected);
  EXPECT_EQ(req.GetQueryParams().at("RegionId"), "");
  EXPECT_EQ(req.GetContent(), "Other=o&Value=form+value");
  EXPECT_EQ(*req.GetBodyReader(), "Other=o&Value=form+value");
  EXPECT_EQ(req.GetQueryParams().at("Signature"),
            testsupport::OpensslHmacSha1(dir_, expected, "sec&"));
}

TEST_F(SignTest, RoaStringToSignAndAuthorization) {
  requests::RoaRequest req;
  req.InitWithApiInfo("cs", "2015-12-15", "Describe", "/clusters/[Id]", "", "");
  ASSERT_TRUE(req.addPathParam("Id", "c1"));
  req.addQueryParam("b", "x y");
  req.addQueryParam("a", "");
  req.Base().AcceptFormat = "xml";
  TestSigner signer;
  signer.extra = {{"SecurityToken", "tok"}, {"Other", "o"}};
  ASSERT_TRUE(Sign(req, signer, "cn-test"));

  const std::string expected =
      "GET\n"
      "application/octet-stream\n"
      "1B2M2Y8AsgTpgAmY7PhCfg==\n"
      "application/octet-stream\n"
      "Wed, 01 May 2024 08:30:00 GMT\n"
      "x-vyq-action:Describe\n"
      "x-vyq-security-token:tok\n"
      "x-vyq-signature-method:HMAC-SHA1\n"
      "x-vyq-signature-version:1.0\n"
      "x-vyq-version:2015-12-15\n"
      "/clusters/c1?Other=o&a&b=x y";
  EXPECT_EQ(req.GetStringToSign(), expected);
  EXPECT_EQ(req.GetHeaders().at("Authorization"),
            "vyq AKID:" + testsupport::OpensslHmacSha1(dir_, expected, "sec"));
  EXPECT_EQ(req.GetHeaders().at("Content-MD5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_FALSE(req.GetBodyReader());
}

TEST_F(SignTest, RoaFormBodyAcceptAndBearerToken) {
  struct Case {
    std::string format;
    std::string accept;
  };
  for (const auto& c : std::vector<Case>{{"XML", "application/xml"},
                                         {"JSON", "application/json"},
                                         {"Json", "application/octet-stream"}}) {
    requests::RoaRequest req;
    req.InitWithApiInfo("cs", "v", "", "/items", "", "");
    req.Base().Method = "POST";
    req.Base().AcceptFormat = c.format;
    req.addFormParam("k", "v w");
    TestSigner signer;
    signer.bearer = true;
    signer.extra = {{"BearerToken", "bt"}};
    ASSERT_TRUE(Sign(req, signer, ""));
    EXPECT_EQ(req.GetHeaders().at("Accept"), c.accept);
    EXPECT_EQ(req.GetContent(), "k=v+w");
    EXPECT_EQ(req.GetHeaders().at("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(req.GetHeaders().at("x-vyq-bearer-token"), "bt");
    EXPECT_EQ(req.GetHeaders().at("Authorization"), "vyq :");
    EXPECT_EQ(req.GetStringToSign(),
              "POST\n" + c.accept + "\n" + req.GetHeaders().at("Content-MD5") +
                  "\napplication/x-www-form-urlencoded\nWed, 01 May 2024 08:30:00 GMT\n"
                  "x-vyq-action:\nx-vyq-bearer-token:bt\nx-vyq-signature-method:HMAC-SHA1\n"
                  "x-vyq-signature-version:1.0\nx-vyq-version:v\n/items");
  }
  // A Content-Type of the caller's stays.
  requests::RoaRequest json;
  json.InitWithApiInfo("cs", "v", "A", "/items", "", "");
  json.SetContent("{}");
  json.Base().SetContentType("application/json");
  TestSigner signer;
  ASSERT_TRUE(Sign(json, signer, ""));
  EXPECT_EQ(json.GetHeaders().at("Content-Type"), "application/json");
  EXPECT_EQ(json.GetHeaders().at("Content-MD5"), "mZFLkyvTelC5g8XnyQrpOw==");
}

TEST_F(SignTest, RoaSignedWithRsaVerifiedByOpenssl) {
  std::string keyFile = dir_.Path() + "/key.pem";
  testsupport::Openssl(
      {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyFile});
  std::ifstream in(keyFile);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  requests::RoaRequest req;
  req.InitWithApiInfo("cs", "v", "A", "/items", "", "");
  TestSigner signer;
  signer.rsa = true;
  signer.name = "SHA256withRSA";
  signer.secret = testsupport::PemBody(pem);
  ASSERT_TRUE(Sign(req, signer, ""));
  std::string auth = req.GetHeaders().at("Authorization");
  ASSERT_TRUE(auth.starts_with("vyq AKID:"));
  EXPECT_TRUE(
      testsupport::OpensslVerifySha256(dir_, keyFile, req.GetStringToSign(), auth.substr(9)));

  // A key that cannot sign fails the signing; nothing is attached.
  requests::RoaRequest bad;
  bad.InitWithApiInfo("cs", "v", "A", "/items", "", "");
  signer.secret = "bm90IGEga2V5";
  auto r = Sign(bad, signer, "");
  ASSERT_FALSE(r);
  EXPECT_NE(errors::AsClientError(r.error()), nullptr);
  EXPECT_FALSE(bad.GetHeaders().contains("Authorization"));
  requests::RpcRequest rpc;
  rpc.InitWithApiInfo("jyv", "v", "A", "", "");
  ASSERT_FALSE(Sign(rpc, signer, ""));
  EXPECT_FALSE(rpc.GetQueryParams().contains("Signature"));
}

TEST_F(SignTest, Failures) {
  TestSigner signer;
  signer.idError = base::Error("refresh session token failed");

  requests::RpcRequest rpc;
  rpc.InitWithApiInfo("jyv", "v", "A", "", "");
  auto r = Sign(rpc, signer, "cn-test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(*signer.idError));
  // The parameters of the first step stay; nothing more is added.
  EXPECT_EQ(rpc.GetQueryParams().at("AccessKeyId"), "");
  EXPECT_TRUE(rpc.GetQueryParams().contains("SignatureNonce"));
  EXPECT_FALSE(rpc.GetQueryParams().contains("RegionId"));
  EXPECT_FALSE(rpc.GetQueryParams().contains("Signature"));

  requests::RoaRequest roa;
  roa.InitWithApiInfo("cs", "v", "A", "/", "", "");
  auto headers = roa.GetHeaders();
  ASSERT_FALSE(Sign(roa, signer, ""));
  EXPECT_EQ(roa.GetHeaders(), headers);

  // A failing random source fails the signing with a client error.
  signer.idError.reset();
  SetNonceSource([]() -> base::Result<std::string> {
    return base::Fail(base::Error("the secure random source failed"));
  });
  requests::RpcRequest noNonce;
  noNonce.InitWithApiInfo("jyv", "v", "A", "", "");
  auto n = Sign(noNonce, signer, "");
  ASSERT_FALSE(n);
  ASSERT_NE(errors::AsClientError(n.error()), nullptr);
  EXPECT_NE(n.error().Message().find("the secure random source failed"), std::string::npos);
  EXPECT_FALSE(noNonce.GetQueryParams().contains("Signature"));

  requests::CommonRequest common;
  auto u = Sign(common, signer, "");
  ASSERT_FALSE(u);
  const auto* e = errors::AsClientError(u.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ErrorCode(), "SDK.UnknownRequestType");
  EXPECT_EQ(e->Message(), "Unknown Request Type: CommonRequest");
  common.TransToVyqRequest();
  SetNonceSource(nullptr);
  EXPECT_TRUE(Sign(common, signer, ""));
}

TEST(DefaultSourcesTest, RealNonceAndTime) {
  requests::RpcRequest req;
  req.InitWithApiInfo("jyv", "v", "A", "", "");
  TestSigner signer;
  ASSERT_TRUE(Sign(req, signer, ""));
  std::string nonce = req.GetQueryParams().at("SignatureNonce");
  EXPECT_EQ(nonce.size(), 32u);
  ASSERT_TRUE(Sign(req, signer, ""));
  EXPECT_NE(req.GetQueryParams().at("SignatureNonce"), nonce);
  EXPECT_EQ(req.GetQueryParams().at("Timestamp").size(), 20u);

  requests::RoaRequest roa;
  roa.InitWithApiInfo("cs", "v", "A", "/", "", "");
  ASSERT_TRUE(Sign(roa, signer, ""));
  EXPECT_TRUE(roa.GetHeaders().at("Date").ends_with(" GMT"));
}

// Run by the next test in a child with DEBUG=sdk: the ROA trace.
TEST(RoaTraceTest, DISABLED_Child) {
  requests::RoaRequest req;
  req.InitWithApiInfo("cs", "v", "A", "/items", "", "");
  TestSigner signer;
  signer.extra = {{"SecurityToken", "very-secret-token"}};
  if (!Sign(req, signer, "")) std::abort();
}

TEST(RoaTraceTest, TraceMasksTheSecurityToken) {
  auto cmd = executil::Command("/proc/self/exe", {"--gtest_also_run_disabled_tests",
                                                  "--gtest_filter=RoaTraceTest.DISABLED_Child"});
  cmd.Env = std::vector<std::string>{"DEBUG=sdk"};
  std::string out;
  auto r = cmd.Output(out);
  ASSERT_TRUE(r) << r.error().Message() << out;
  EXPECT_NE(out.find("stringToSign: GET\napplication/json\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nx-vyq-security-token:******\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("very-secret-token"), std::string::npos) << out;
}

class UnknownCredential final : public credentials::Credential {
 public:
  std::string TypeName() const override { return "test.UnknownCredential"; }
};

TEST(SignerFactoryTest, EachCredentialGetsItsSigner) {
  using namespace credentials;
  auto roleArn = std::make_shared<StsRoleArnCredential>();
  roleArn->AccessKeyId = "AK";
  roleArn->RoleSessionExpiration = 1000;
  struct Case {
    std::shared_ptr<const Credential> credential;
    std::string name, type, keyId;
    std::map<std::string, std::string> extra;
  };
  const Case fixed[] = {
      {std::make_shared<AccessKeyCredential>("AK", "SK"), "HMAC-SHA1", "", "AK", {}},
      {std::make_shared<BaseCredential>("AK2", "SK"), "HMAC-SHA1", "", "AK2", {}},
      {std::make_shared<StsTokenCredential>("AK3", "SK", ""),
       "HMAC-SHA1",
       "",
       "AK3",
       {{"SecurityToken", ""}}},
      {std::make_shared<BearerTokenCredential>("bt"),
       "",
       "BEARERTOKEN",
       "",
       {{"BearerToken", "bt"}}},
  };
  for (const auto& c : fixed) {
    auto r = NewSignerWithCredential(c.credential, nullptr);
    ASSERT_FALSE(r.err) << c.credential->TypeName();
    EXPECT_EQ(r.signer->GetName(), c.name);
    EXPECT_EQ(r.signer->GetType(), c.type);
    EXPECT_EQ(r.signer->GetVersion(), "1.0");
    EXPECT_EQ(*r.signer->GetAccessKeyId(), c.keyId);
    EXPECT_EQ(r.signer->GetExtraParam(), c.extra);
  }
  EXPECT_EQ(*NewSignerWithCredential(fixed[0].credential, nullptr).signer->Sign("s", "&"),
            signers::ShaHmac1("s", "SK&"));

  auto is = [](const std::shared_ptr<const Credential>& c, auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    return std::dynamic_pointer_cast<T>(NewSignerWithCredential(c, nullptr).signer) != nullptr;
  };
  EXPECT_TRUE(
      is(std::make_shared<FyxQuibRoleCredential>("r"), (signers::FyxQuibRoleSigner*)nullptr));
  EXPECT_TRUE(
      is(std::make_shared<StsRoleNameOnFyxCredential>("r"), (signers::FyxQuibRoleSigner*)nullptr));
  EXPECT_TRUE(is(std::make_shared<QuibRoleArnCredential>(), (signers::QuibRoleArnSigner*)nullptr));
  auto copied = NewSignerWithCredential(roleArn, nullptr);
  ASSERT_FALSE(copied.err);
  EXPECT_EQ(
      std::dynamic_pointer_cast<signers::QuibRoleArnSigner>(copied.signer)->SessionExpiration(),
      1000);
  EXPECT_TRUE(
      is(std::make_shared<RsaKeyPairCredential>("k", "p", 0), (signers::SignerKeyPair*)nullptr));
  auto outOfRange =
      NewSignerWithCredential(std::make_shared<RsaKeyPairCredential>("k", "p", 5), nullptr);
  EXPECT_NE(outOfRange.signer, nullptr);
  ASSERT_TRUE(outOfRange.err);
  EXPECT_EQ(errors::AsClientError(*outOfRange.err)->ErrorCode(), "SDK.InvalidParam");

  auto unknown = NewSignerWithCredential(std::make_shared<UnknownCredential>(), nullptr);
  EXPECT_EQ(unknown.signer, nullptr);
  ASSERT_TRUE(unknown.err);
  EXPECT_EQ(
      unknown.err->Message(),
      "[SDK.UnsupportedCredential] Specified credential (type = test.UnknownCredential) is not "
      "supported, please check");
}

// A signer whose credential fails to renew: nothing is signed, and the RPC parameters of the
// first step stay in the request.
TEST(SignerFactoryTest, ASignerThatCannotGiveACredentialStopsTheSigning) {
  TestSigner signer;
  signer.idError = base::Error("no credential");
  requests::RpcRequest request;
  request.InitWithApiInfo("jyv", "2019-06-01", "GetParameter", "", "");
  auto signed_ = Sign(request, signer, "r");
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().Message(), "no credential");
  EXPECT_EQ(request.GetQueryParams().at("AccessKeyId"), "");
  EXPECT_FALSE(request.GetQueryParams().contains("Signature"));
}

}  // namespace
}  // namespace morvex::sdk::auth
