#include "sdk/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/executil.h"

namespace morvex::sdk::errors {
namespace {

TEST(ClientErrorTest, TextsAndCodes) {
  base::Error plain = NewClientError("", "went wrong");
  EXPECT_EQ(plain.Message(), "[SDK.ClientError] went wrong");
  const ClientError* c = AsClientError(plain);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ErrorCode(), "SDK.ClientError");
  EXPECT_EQ(c->HttpStatus(), 400);
  EXPECT_EQ(c->Message(), "went wrong");
  EXPECT_EQ(c->OriginError(), nullptr);
  EXPECT_EQ(c->String(), c->Error());
  EXPECT_EQ(AsServerError(plain), nullptr);

  base::Error origin("read failed");
  base::Error wrapped = NewClientError(std::string(kJsonUnmarshalErrorCode),
                                       std::string(kJsonUnmarshalErrorMessage), origin);
  EXPECT_EQ(wrapped.Message(),
            "[SDK.JsonUnmarshalError] Failed to unmarshal response, but you can get the data via "
            "response.GetHttpStatusCode() and response.GetHttpContentString()\ncaused by:\nread "
            "failed");
  EXPECT_TRUE(wrapped.Is(origin));
  const SdkError* s = AsSdkError(wrapped);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->OriginError(), nullptr);
  EXPECT_EQ(s->OriginError()->Message(), "read failed");
  EXPECT_EQ(s->ErrorCode(), "SDK.JsonUnmarshalError");
}

TEST(ServerErrorTest, ReadsTheFiveTextMembers) {
  ServerError e = NewServerError(404, R"({"Code":"c","Message":"m","RequestId":"r"})", "");
  EXPECT_EQ(e.HttpStatus(), 404);
  EXPECT_EQ(e.ErrorCode(), "c");
  EXPECT_EQ(e.Message(), "m");
  EXPECT_EQ(e.RequestId(), "r");
  EXPECT_EQ(e.HostId(), "");
  EXPECT_EQ(e.OriginError(), nullptr);
  EXPECT_EQ(e.Error(),
            "SDK.ServerError\nErrorCode: c\nRecommend: \nRequestId: r\nMessage: m\nRespHeaders: "
            "map[]");

  e.RespHeaders = {{"X-Vyq-Request-Id", {"r"}}, {"Content-Type", {"a", "b"}}, {"Date", {}}};
  EXPECT_EQ(e.Error(),
            "SDK.ServerError\nErrorCode: c\nRecommend: \nRequestId: r\nMessage: m\nRespHeaders: "
            "map[Content-Type:[a b] Date:[] X-Vyq-Request-Id:[r]]");

  base::Error asError = e.ToError();
  EXPECT_EQ(asError.Message(), e.Error());
  const ServerError* back = AsServerError(asError);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ErrorCode(), "c");
  EXPECT_EQ(AsClientError(asError), nullptr);

  ServerError full = NewServerError(
      500, R"({"HostId":"h","Recommend":"rec","Code":"Throttling","Message":"slow"})",
      "refresh session token failed");
  EXPECT_EQ(full.HostId(), "h");
  EXPECT_EQ(full.Recommend(), "rec");
  EXPECT_EQ(full.Comment(), "refresh session token failed");
  EXPECT_EQ(full.Error(),
            "SDK.ServerError\nErrorCode: Throttling\nRecommend: refresh session token "
            "failedrec\nRequestId: \nMessage: slow\nRespHeaders: map[]");
}

TEST(ServerErrorTest, OtherBodiesKeepTheWholeBodyAsMessage) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::vector<Case> cases = {
      {"<html>Bad Gateway</html>", "", "<html>Bad Gateway</html>"},
      {"", "", ""},
      {R"(["Code","x"])", "", R"(["Code","x"])"},
      {deep, "", deep},
      // Members of the five names that are not texts are left out.
      {R"({"Code":5,"Message":{"a":1},"RequestId":null})", "",
       R"({"Code":5,"Message":{"a":1},"RequestId":null})"},
      {R"({"Code":true,"Message":"m"})", "", "m"},
  };
  for (const auto& c : cases) {
    ServerError e = NewServerError(502, c.body, "");
    EXPECT_EQ(e.HttpStatus(), 502);
    EXPECT_EQ(e.ErrorCode(), c.code) << c.body.substr(0, 40);
    EXPECT_EQ(e.Message(), c.message) << c.body.substr(0, 40);
    EXPECT_EQ(e.RequestId(), "");
  }
}

constexpr const char* kClientStringToSign =
    "GET&%2F&AccessKeyId%3Dk%26SecurityToken%3Dsecret-token%26SignatureMethod%3DHMAC-SHA1";

TEST(SignatureWrapperTest, Recommendations) {
  const std::map<std::string, std::string> info = {{"StringToSign", kClientStringToSign}};
  auto mismatch = [](std::string code, std::string message) {
    return NewServerError(400, R"({"Code":")" + code + R"(","Message":")" + message + R"("})", "");
  };

  ServerError same =
      mismatch("SignatureDoesNotMatch", std::string("Specified signature is not matched with our "
                                                    "calculation. server string to sign is:") +
                                            kClientStringToSign);
  WrapServerError(same, info);
  EXPECT_EQ(same.Recommend(), "InvalidAccessKeySecret: Please check you AccessKeySecret");

  ServerError other = mismatch("IncompleteSignature",
                               "server string to sign is:GET&%2F&Other"
                               "server string to sign is:tail");
  SignatureDostNotMatchWrapper wrapper;
  EXPECT_TRUE(wrapper.tryWrap(other, info));
  EXPECT_EQ(other.Recommend(),
            "This may be a bug with the SDK and we hope you can submit this question in the "
            "github issue(https://github.com/morvex/morvex-service/issues), thanks very much");

  // Taken but unchanged without the server's string to sign.
  ServerError noMarker = mismatch("SignatureDoesNotMatch", "no details");
  EXPECT_TRUE(wrapper.tryWrap(noMarker, info));
  EXPECT_EQ(noMarker.Recommend(), "");

  // Not taken: another code, or no client string to sign.
  ServerError throttled = mismatch("Throttling", "server string to sign is:x");
  EXPECT_FALSE(wrapper.tryWrap(throttled, info));
  ServerError unknown = mismatch("SignatureDoesNotMatch", "server string to sign is:x");
  EXPECT_FALSE(wrapper.tryWrap(unknown, {{"StringToSign", ""}}));
  EXPECT_FALSE(wrapper.tryWrap(unknown, {}));
  EXPECT_EQ(unknown.Recommend(), "");
  EXPECT_EQ(Wrappers().size(), 1u);
}

// Run by the next test in a child with DEBUG=sdk: the wrapper's trace.
TEST(SignatureWrapperTest, DISABLED_TraceChild) {
  ServerError e = NewServerError(
      400,
      R"({"Code":"SignatureDoesNotMatch","Message":"server string to sign is:GET&%2F&SecurityToken%3Dserver-token%26X%3D1"})",
      "");
  WrapServerError(e, {{"StringToSign", kClientStringToSign}});
}

TEST(SignatureWrapperTest, TraceMasksTheSecurityToken) {
  auto cmd = executil::Command("/proc/self/exe",
                               {"--gtest_also_run_disabled_tests",
                                "--gtest_filter=SignatureWrapperTest.DISABLED_TraceChild"});
  cmd.Env = std::vector<std::string>{"DEBUG=sdk"};
  std::string out;
  auto r = cmd.Output(out);
  ASSERT_TRUE(r) << r.error().Message() << out;
  EXPECT_NE(out.find("Client StringToSign: GET&%2F&AccessKeyId%3Dk%26SecurityToken%3D******%26"
                     "SignatureMethod%3DHMAC-SHA1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Server StringToSign: GET&%2F&SecurityToken%3D******%26X%3D1\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("secret-token"), std::string::npos) << out;
  EXPECT_EQ(out.find("server-token"), std::string::npos) << out;
}

}  // namespace
}  // namespace morvex::sdk::errors
