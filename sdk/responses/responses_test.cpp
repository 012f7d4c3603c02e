#include "sdk/responses/responses.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sdk/errors/errors.h"

namespace morvex::sdk::responses {
namespace {

using jsonutil::Field;

struct Parameter {
  std::string Name;
  int32_t ParameterVersion = 0;
  static auto JsonFields() {
    return std::make_tuple(Field("Name", &Parameter::Name),
                           Field("ParameterVersion", &Parameter::ParameterVersion));
  }
};

struct ListResponse : TypedResponse<ListResponse> {
  std::string RequestId;
  int32_t TotalCount = 0;
  bool IsTruncated = false;
  std::vector<Parameter> Parameters;
  static auto JsonFields() {
    return std::make_tuple(Field("RequestId", &ListResponse::RequestId),
                           Field("TotalCount", &ListResponse::TotalCount),
                           Field("IsTruncated", &ListResponse::IsTruncated),
                           Field("Parameters", &ListResponse::Parameters));
  }
};

HttpResponse Reply(int status, std::string body, std::vector<requester::HeaderField> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.url = "https://jyv.example.test/?Action=List";
  return r;
}

TEST(UnmarshalTest, ServerErrorForEveryStatusOutside2xx) {
  for (int status : {199, 300, 400, 404, 500}) {
    ListResponse resp;
    auto r =
        Unmarshal(resp, Reply(status, R"({"Code":"c","Message":"m","RequestId":"r"})"), "JSON");
    ASSERT_FALSE(r) << status;
    const auto* e = errors::AsServerError(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->HttpStatus(), status);
    EXPECT_EQ(e->ErrorCode(), "c");
    EXPECT_EQ(e->RequestId(), "r");
    EXPECT_EQ(e->HostId(), "");
    EXPECT_EQ(r.error().Message(),
              "SDK.ServerError\nErrorCode: c\nRecommend: \nRequestId: r\nMessage: m\nRespHeaders: "
              "map[]");
    // The record keeps what arrived; the body is not decoded.
    EXPECT_EQ(resp.GetHttpStatus(), status);
    EXPECT_EQ(resp.RequestId, "");
    EXPECT_FALSE(resp.IsSuccess());
  }
  ListResponse resp;
  EXPECT_TRUE(Unmarshal(resp, Reply(299, ""), "JSON"));
  EXPECT_TRUE(resp.IsSuccess());
}

TEST(UnmarshalTest, JsonRepliesAreDecodedExactlyByName) {
  ListResponse resp;
  auto r =
      Unmarshal(resp,
                Reply(200,
                      R"({"requestid":"lower","RequestId":"r1","TotalCount":"2",)"
                      R"("IsTruncated":"True","Parameters":[{"Name":"a","ParameterVersion":1.0},)"
                      R"({"Name":5}]})",
                      {{"Content-Type", "application/json"}, {"X-Multi", "1"}, {"X-Multi", "2"}}),
                "json");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(resp.RequestId, "r1");
  EXPECT_EQ(resp.TotalCount, 2);
  EXPECT_TRUE(resp.IsTruncated);
  ASSERT_EQ(resp.Parameters.size(), 2u);
  EXPECT_EQ(resp.Parameters[0].ParameterVersion, 1);
  EXPECT_EQ(resp.Parameters[1].Name, "5");
  EXPECT_EQ(resp.GetHttpHeaders().at("X-Multi"), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(resp.GetOriginHttpResponse());
  EXPECT_EQ(resp.GetOriginHttpResponse()->url, "https://jyv.example.test/?Action=List");
  EXPECT_EQ(resp.GetHttpContentBytes(), resp.GetHttpContentString());

  ListResponse onlyLower;
  ASSERT_TRUE(Unmarshal(onlyLower, Reply(200, R"({"requestid":"x"})"), "JSON"));
  EXPECT_EQ(onlyLower.RequestId, "");
}

TEST(UnmarshalTest, UndecodableRepliesGiveJsonUnmarshalError) {
  std::string deep = R"({"Parameters":)" + std::string(300, '[') + std::string(300, ']') + "}";
  const std::vector<std::string> bodies = {R"({"TotalCount":1.5e10})", R"({"IsTruncated":"yes"})",
                                           "not json", deep, R"({"RequestId":{}})"};
  for (const auto& body : bodies) {
    ListResponse resp;
    auto r = Unmarshal(resp, Reply(200, body), "JSON");
    ASSERT_FALSE(r) << body.substr(0, 40);
    const auto* e = errors::AsClientError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ErrorCode(), "SDK.JsonUnmarshalError");
    EXPECT_EQ(e->Message(),
              "Failed to unmarshal response, but you can get the data via "
              "response.GetHttpStatusCode() and response.GetHttpContentString()");
    ASSERT_NE(e->OriginError(), nullptr);
    // The caller can still read the reply.
    EXPECT_EQ(resp.GetHttpStatus(), 200);
    EXPECT_EQ(resp.GetHttpContentString(), body);
  }
  ListResponse resp;
  auto r = Unmarshal(resp, Reply(200, R"({"TotalCount":1.5e10})"), "JSON");
  EXPECT_NE(r.error().Message().find("caused by:\nfuzzy decode int32: exceed range"),
            std::string::npos)
      << r.error().Message();
}

TEST(UnmarshalTest, FormatsCommonRepliesAndEmptyBodies) {
  // A common reply is never decoded, whatever its body.
  CommonResponse common;
  ASSERT_TRUE(Unmarshal(common, Reply(200, "{not json"), "JSON"));
  EXPECT_EQ(common.GetHttpContentString(), "{not json");

  ListResponse empty;
  EXPECT_TRUE(Unmarshal(empty, Reply(200, ""), "JSON"));
  ListResponse raw;
  EXPECT_TRUE(Unmarshal(raw, Reply(200, "{not json"), "RAW"));
  EXPECT_TRUE(Unmarshal(raw, Reply(200, "{not json"), ""));
}

TEST(UnmarshalTest, BodyReadErrorIsReturnedAndTheRecordStaysEmpty) {
  HttpResponse reply = Reply(200, "");
  reply.bodyError = base::Error("connection reset while reading the body");
  ListResponse resp;
  auto r = Unmarshal(resp, std::move(reply), "JSON");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connection reset while reading the body");
  EXPECT_EQ(errors::AsSdkError(r.error()), nullptr);
  EXPECT_EQ(resp.GetHttpStatus(), 0);
  EXPECT_FALSE(resp.GetOriginHttpResponse());
}

TEST(UnmarshalTest, XmlReplies) {
  ListResponse resp;
  auto r = Unmarshal(
      resp,
      Reply(200,
            "<?xml version=\"1.0\"?><ListResponse><!-- c --><RequestId>r<![CDATA[2]]></RequestId>"
            "<TotalCount> 3 </TotalCount><IsTruncated>true</IsTruncated>"
            "<Parameters><Name>a &amp; b</Name><ParameterVersion>4</ParameterVersion>"
            "</Parameters><Parameters attr=\"x&gt;\"><Name>c</Name></Parameters>"
            "<requestid>no</requestid></ListResponse>"),
      "xml");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(resp.RequestId, "r2");
  EXPECT_EQ(resp.TotalCount, 3);
  EXPECT_TRUE(resp.IsTruncated);
  ASSERT_EQ(resp.Parameters.size(), 2u);
  EXPECT_EQ(resp.Parameters[0].Name, "a & b");
  EXPECT_EQ(resp.Parameters[0].ParameterVersion, 4);
  EXPECT_EQ(resp.Parameters[1].Name, "c");

  struct Case {
    std::string body;
    std::string error;
  };
  std::string deepXml;
  for (int i = 0; i < 300; ++i) deepXml += "<a>";
  const std::vector<Case> failures = {
      {"<ListResponse><RequestId>x</ListResponse>", "XML: "},
      {"<ListResponse><TotalCount>many</TotalCount></ListResponse>",
       "XML: cannot read \"many\" as an integer for field \"TotalCount\""},
      {"<ListResponse><IsTruncated>yes</IsTruncated></ListResponse>", "as a truth value"},
      {"<ListResponse><TotalCount>2147483648</TotalCount></ListResponse>", "as an integer"},
      {deepXml, "XML: elements nest deeper than 256 levels"},
  };
  for (const auto& c : failures) {
    ListResponse bad;
    auto f = Unmarshal(bad, Reply(200, c.body), "XML");
    ASSERT_FALSE(f) << c.body.substr(0, 60);
    EXPECT_NE(f.error().Message().find(c.error), std::string::npos) << f.error().Message();
    // The XML reader's own error, not a client error.
    EXPECT_EQ(errors::AsSdkError(f.error()), nullptr);
  }
  // Nesting up to the limit is fine, self-closing elements and comments do not count.
  std::string ok = "<ListResponse>";
  for (int i = 0; i < 200; ++i) ok += "<a x='<b>'><!-- <c> --><br/>";
  for (int i = 0; i < 200; ++i) ok += "</a>";
  ok += "</ListResponse>";
  ListResponse fine;
  EXPECT_TRUE(Unmarshal(fine, Reply(200, ok), "XML"));
}

TEST(BaseResponseTest, String) {
  CommonResponse resp;
  ASSERT_TRUE(
      Unmarshal(resp, Reply(200, "{\"a\":1}", {{"A", "1"}, {"B", "x"}, {"B", "y"}}), "JSON"));
  EXPECT_EQ(resp.String(), "HTTP/1.1 200\nA: 1\nB: x;y\n\n{\"a\":1}\n");
}

}  // namespace
}  // namespace morvex::sdk::responses
