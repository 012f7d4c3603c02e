#include "sdk/endpoints/endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "sdk/errors/errors.h"

namespace morvex::sdk::endpoints {
namespace {

constexpr std::string_view kFixtureTable = R"({"products":[
  {"code":"ecs","document_id":"1","location_service_code":"ecs",
   "regional_endpoints":[{"region":"cn-test","endpoint":"ecs.cn-test.example"},
                         {"region":"cn-other","endpoint":"ecs.cn-other.example"}],
   "global_endpoint":"ecs.example","regional_endpoint_pattern":""},
  {"code":"cdn","document_id":"","location_service_code":"",
   "regional_endpoints":null,"global_endpoint":"cdn.example","regional_endpoint_pattern":""},
  {"code":"ram","regional_endpoints":[{"region":"cn-test","endpoint":"ram.cn-test.example"}],
   "global_endpoint":""},
  {"code":"emptyrow","regional_endpoints":[{"region":"cn-test","endpoint":""}],
   "global_endpoint":""}
]})";

constexpr int64_t kStart = 1'800'000'000;

// The client error of a question no resolver supports; a failure when it resolves.
std::optional<errors::ClientError> Unresolved(const ResolveParam& p) {
  auto got = Resolve(p);
  if (got) {
    ADD_FAILURE() << p.String() << " resolved to " << *got;
    return std::nullopt;
  }
  const auto* ce = errors::AsClientError(got.error());
  if (ce == nullptr) {
    ADD_FAILURE() << "not a client error: " << got.error().Message();
    return std::nullopt;
  }
  EXPECT_EQ(ce->ErrorCode(), "SDK.CanNotResolveEndpoint");
  return *ce;
}

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEndpointTableForTest(kFixtureTable);
    ClearCacheForTest();
    SetClockForTest(clock_);
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    ClearCacheForTest();
    SetEndpointTableForTest(EndpointTableText());
  }

  // A location service that answers body (status 200) and counts the calls it gets.
  CommonApi Location(std::string body, int status = 200) {
    return [this, body,
            status](requests::CommonRequest& request) -> base::Result<responses::CommonResponse> {
      ++calls_;
      lastRequest_ = request.GetQueryParams();
      lastApi_ = request.ApiName + " " + request.Product + " " + request.Version;
      responses::CommonResponse response;
      requester::HTTPResponse reply;
      reply.status = status;
      reply.body = body;
      auto ok = response.parseFromHttpResponse(std::move(reply));
      if (!ok) return base::Fail(ok.error());
      if (status >= 300) return base::Fail(base::Error("server said " + std::to_string(status)));
      return response;
    };
  }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(kStart)));
  int calls_ = 0;
  requests::Params lastRequest_;
  std::string lastApi_;
};

TEST_F(EndpointsTest, BuiltInTableIsValidJsonWithProducts) {
  // The default build embeds an empty product list; a supplied table holds products.
  const std::string_view text = EndpointTableText();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\"products\""), std::string_view::npos);
}

TEST_F(EndpointsTest, LocalTableLookups) {
  struct Case {
    std::string product, region, want;
    bool ok;
  } cases[] = {
      {"ecs", "cn-test", "ecs.cn-test.example", true},
      {"ECS", "CN-Other", "ecs.cn-other.example", true},  // the table holds lower case
      {"ecs", "cn-unknown", "ecs.example", true},         // no row: the global host
      {"cdn", "cn-test", "cdn.example", true},            // no rows at all
      {"ram", "cn-unknown", "", false},                   // no row and no global host
      {"emptyrow", "cn-test", "", false},
      {"nosuch", "cn-test", "", false},
  };
  for (const auto& c : cases) {
    ResolveParam p;
    p.Product = c.product;
    p.RegionId = c.region;
    auto got = Resolve(p);
    if (c.ok) {
      ASSERT_TRUE(got) << c.product << " " << c.region << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.product << " " << c.region;
    } else {
      EXPECT_TRUE(Unresolved(p)) << c.product << " " << c.region;
    }
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(EndpointsTest, UnresolvableMessageHoldsTheQuestionAsJson) {
  ResolveParam p;
  p.Product = "Nosuch";
  p.RegionId = "cn-test";
  auto ce = Unresolved(p);
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->Message(),
            "Can not resolve endpoint(param = {\"Domain\":\"\",\"Product\":\"Nosuch\","
            "\"RegionId\":\"cn-test\",\"LocationProduct\":\"\",\"LocationEndpointType\":\"\"}), "
            "please check your accessKey with secret, and read the user guide\n ");
  EXPECT_EQ(ce->OriginError(), nullptr);
}

TEST_F(EndpointsTest, LocationServiceAnswersAndIsCachedForAnHour) {
  ResolveParam p;
  p.Product = "Ecs";
  p.RegionId = "CN-Test";
  p.LocationProduct = "ecs";
  p.CommonApi = Location(R"({"endpoints":{"endpoint":[{"Endpoint":"ecs.located.example",
      "Type":"openAPI","Namespace":"","Id":"cn-test"}]},"RequestId":"r","success":true})");
  auto got = Resolve(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ecs.located.example");
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(lastApi_, "DescribeEndpoints Location 2015-06-12");
  EXPECT_EQ(lastRequest_["Id"], "CN-Test");
  EXPECT_EQ(lastRequest_["ServiceCode"], "ecs");
  EXPECT_EQ(lastRequest_["Type"], "openAPI");
  EXPECT_FALSE(CheckCacheIsExpire("Ecs#CN-Test"));  // the key keeps the request's case
  EXPECT_TRUE(CheckCacheIsExpire("ecs#cn-test"));

  clock_->Advance(std::chrono::seconds(3600));
  ASSERT_TRUE(Resolve(p));
  EXPECT_EQ(calls_, 1);  // exactly an hour old: still fresh
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Resolve(p));
  EXPECT_EQ(calls_, 2);  // 3601 s: asked again
}

TEST_F(EndpointsTest, CacheExpiry) {
  EXPECT_TRUE(CheckCacheIsExpire("x#r"));  // nothing stored
  StoreCacheForTest("a#r", "h", kStart - 3600);
  EXPECT_FALSE(CheckCacheIsExpire("a#r"));
  StoreCacheForTest("b#r", "h", kStart - 3601);
  EXPECT_TRUE(CheckCacheIsExpire("b#r"));
  StoreCacheForTest("c#r", "h", 0);  // a time of zero becomes now
  EXPECT_FALSE(CheckCacheIsExpire("c#r"));
  clock_->Advance(std::chrono::seconds(3601));
  EXPECT_TRUE(CheckCacheIsExpire("c#r"));
}

TEST_F(EndpointsTest, LocationFailuresFallBackToTheTable) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    bool originError;
  } cases[] = {
      {"success false", R"({"Success":false,"Endpoints":{"Endpoint":[{"Endpoint":"x"}]}})", 200,
       false},
      {"empty array", R"({"Success":true,"Endpoints":{"Endpoint":[]}})", 200, false},
      {"empty host", R"({"Success":true,"Endpoints":{"Endpoint":[{"Endpoint":""}]}})", 200, false},
      {"bad json", "{not json", 200, true},
      {"wrong kind", R"({"Success":"yes"})", 200, true},
      {"error status", R"({"Code":"Forbidden"})", 403, true},
  };
  for (const auto& c : cases) {
    ClearCacheForTest();
    // Known to the table: the table's host.
    ResolveParam known;
    known.Product = "ecs";
    known.RegionId = "cn-test";
    known.LocationProduct = "ecs";
    known.CommonApi = Location(c.body, c.status);
    auto got = Resolve(known);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, "ecs.cn-test.example") << c.name;

    // Unknown to the table: the location error becomes the origin.
    ResolveParam unknown = known;
    unknown.Product = "nosuch";
    auto ce = Unresolved(unknown);
    ASSERT_TRUE(ce) << c.name;
    EXPECT_EQ(ce->OriginError() != nullptr, c.originError) << c.name;
  }
}

TEST_F(EndpointsTest, UnreadableTableIsNotSupportedWithItsError) {
  SetEndpointTableForTest(R"({"products":[{"code":1}]})");
  ResolveParam p;
  p.Product = "ecs";
  p.RegionId = "cn-test";
  auto ce = Unresolved(p);
  ASSERT_TRUE(ce);
  ASSERT_NE(ce->OriginError(), nullptr);
  EXPECT_NE(ce->OriginError()->Message().find("init endpoint config data failed."),
            std::string::npos);
}

TEST_F(EndpointsTest, EndpointMappingIsEmpty) {
  EXPECT_EQ(GetEndpointFromMap("cn-test", "ecs"), "");
}

}  // namespace
}  // namespace morvex::sdk::endpoints
