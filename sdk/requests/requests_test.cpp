#include "sdk/requests/requests.h"

#include <gtest/gtest.h>

#include <string>

namespace morvex::sdk::requests {
namespace {

TEST(RequestTest, DefaultsOfEachStyle) {
  RpcRequest rpc;
  rpc.InitWithApiInfo("jyv", "2019-06-01", "GetParameter", "jyv", "openAPI");
  EXPECT_EQ(rpc.GetMethod(), "POST");
  EXPECT_EQ(rpc.GetStyle(), "RPC");
  EXPECT_EQ(rpc.GetVersion(), "2019-06-01");
  EXPECT_EQ(rpc.GetActionName(), "GetParameter");
  EXPECT_EQ(rpc.GetProduct(), "jyv");
  EXPECT_EQ(rpc.GetLocationServiceCode(), "jyv");
  EXPECT_EQ(rpc.GetLocationEndpointType(), "openAPI");
  EXPECT_EQ(rpc.GetAcceptFormat(), "JSON");
  EXPECT_EQ(rpc.GetScheme(), "");
  EXPECT_EQ(rpc.GetReadTimeout().count(), 0);
  EXPECT_FALSE(rpc.GetHTTPSInsecure());
  EXPECT_EQ(rpc.GetHeaders(), (Params{{"Accept-Encoding", "identity"},
                                      {"x-sdk-client", "cpp/1.0.0"},
                                      {"x-sdk-invoke-type", "normal"},
                                      {"x-vyq-action", "GetParameter"},
                                      {"x-vyq-version", "2019-06-01"}}));

  RoaRequest roa;
  roa.InitWithApiInfo("cs", "2015-12-15", "DescribeClusters", "/clusters/[ClusterId]", "cs", "");
  EXPECT_EQ(roa.GetMethod(), "GET");
  EXPECT_EQ(roa.GetStyle(), "ROA");
  EXPECT_EQ(roa.GetVersion(), "");
  EXPECT_EQ(roa.GetHeaders().at("x-vyq-version"), "2015-12-15");
  EXPECT_EQ(roa.GetHeaders().at("x-vyq-action"), "DescribeClusters");

  CommonRequest common;
  EXPECT_EQ(common.GetMethod(), "GET");
  EXPECT_EQ(common.GetHeaders().at("x-sdk-invoke-type"), "common");
  EXPECT_EQ(common.GetStyle(), "");
}

TEST(RequestTest, RpcUrlQueriesAndBody) {
  RpcRequest rpc;
  rpc.InitWithApiInfo("jyv", "2019-06-01", "GetParameter", "", "");
  rpc.SetScheme("HTTPS");
  rpc.SetDomain("jyv.example.test");
  EXPECT_EQ(rpc.BuildUrl(), "https://jyv.example.test/?");
  EXPECT_EQ(rpc.Base().queries, "/?");
  auto body = rpc.GetBodyReader();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "");

  rpc.addQueryParam("Name", "a b*~");
  rpc.addQueryParam("Action", "x");
  rpc.addQueryParam("Action", "GetParameter");
  rpc.addFormParam("Value", "1&2");
  rpc.Base().Port = "8443";
  EXPECT_EQ(rpc.BuildUrl(), "https://jyv.example.test:8443/?Action=GetParameter&Name=a+b%2A~");
  EXPECT_EQ(rpc.BuildQueries(), "/?Action=GetParameter&Name=a+b%2A~");
  EXPECT_EQ(*rpc.GetBodyReader(), "Value=1%262");
  auto path = rpc.addPathParam("Id", "1");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Message(), "not support");
}

TEST(RequestTest, RoaUrlQueriesAndBody) {
  RoaRequest roa;
  roa.InitWithApiInfo("cs", "2015-12-15", "Describe", "/clusters/[ClusterId]/nodes/[Node]", "", "");
  roa.SetScheme("HTTP");
  roa.SetDomain("cs.example.test");
  ASSERT_TRUE(roa.addPathParam("ClusterId", "c 1/x"));
  ASSERT_TRUE(roa.addPathParam("Node", "n"));
  EXPECT_EQ(roa.BuildUrl(), "http://cs.example.test:/clusters/c 1/x/nodes/n");
  EXPECT_EQ(roa.BuildQueries(), "/clusters/c 1/x/nodes/n");
  EXPECT_FALSE(roa.GetBodyReader());

  roa.addQueryParam("b", "x y");
  roa.addQueryParam("a", "");
  roa.Base().Port = "80";
  EXPECT_EQ(roa.BuildUrl(), "http://cs.example.test:80/clusters/c 1/x/nodes/n?a=&b=x+y");
  EXPECT_EQ(roa.BuildQueries(), "/clusters/c 1/x/nodes/n?a&b=x y");

  roa.SetContent("raw");
  EXPECT_EQ(*roa.GetBodyReader(), "raw");
  roa.addFormParam("k", "v w");
  EXPECT_EQ(*roa.GetBodyReader(), "k=v+w");
}

TEST(RequestTest, CommonRequestBecomesRpcOrRoa) {
  CommonRequest rpc;
  rpc.Product = "jyv";
  rpc.Version = "2019-06-01";
  rpc.ApiName = "GetParameter";
  rpc.ServiceCode = "jyv";
  rpc.EndpointType = "openAPI";
  rpc.SetScheme("https");
  rpc.SetDomain("jyv.example.test");
  rpc.addQueryParam("Name", "n");
  rpc.TransToVyqRequest();
  EXPECT_EQ(rpc.GetStyle(), "RPC");
  EXPECT_EQ(rpc.GetVersion(), "2019-06-01");
  EXPECT_EQ(rpc.GetActionName(), "GetParameter");
  EXPECT_EQ(rpc.GetLocationEndpointType(), "openAPI");
  EXPECT_EQ(rpc.GetHeaders().at("x-vyq-action"), "GetParameter");
  EXPECT_EQ(rpc.BuildUrl(), "https://jyv.example.test/?Name=n");
  // The ontology works on the same state.
  rpc.Ontology()->addQueryParam("More", "1");
  EXPECT_EQ(rpc.GetQueryParams().size(), 2u);

  CommonRequest roa;
  roa.Product = "cs";
  roa.Version = "2015-12-15";
  roa.PathPattern = "/clusters/[Id]";
  roa.EndpointType = "openAPI";
  roa.SetScheme("https");
  roa.SetDomain("cs.example.test");
  ASSERT_TRUE(roa.addPathParam("Id", "c1"));
  roa.TransToVyqRequest();
  EXPECT_EQ(roa.GetStyle(), "ROA");
  EXPECT_EQ(roa.GetVersion(), "");
  EXPECT_EQ(roa.GetLocationEndpointType(), "");
  EXPECT_EQ(roa.GetHeaders().at("x-vyq-version"), "2015-12-15");
  EXPECT_EQ(roa.GetHeaders().count("x-vyq-action"), 0u);
  EXPECT_EQ(roa.BuildUrl(), "https://cs.example.test:/clusters/c1");
  // Path parameters added later reach the ROA ontology too.
  roa.PathPattern = "/clusters/[Id]/[Node]";
  roa.TransToVyqRequest();
  ASSERT_TRUE(roa.addPathParam("Node", "n1"));
  EXPECT_EQ(roa.BuildQueries(), "/clusters/c1/n1");
}

TEST(RequestTest, CommonRequestString) {
  CommonRequest req;
  req.Product = "jyv";
  req.Version = "v";
  req.ApiName = "Get";
  req.SetScheme("https");
  req.SetDomain("jyv.example.test");
  req.addQueryParam("SecurityToken", "tok");
  req.addQueryParam("A", "1");
  req.addHeaderParam("Authorization", "vyq id:sig");
  req.addFormParam("F", "2");
  EXPECT_EQ(req.String(),
            "GET /?A=1&SecurityToken=****** HTTPS/1.1\n"
            "Host: jyv.example.test\n"
            "Accept-Encoding: identity\n"
            "Authorization: ******\n"
            "x-sdk-client: cpp/1.0.0\n"
            "x-sdk-invoke-type: common\n"
            "x-vyq-action: Get\n"
            "x-vyq-version: v\n"
            "\n"
            "F: 2\n");
  req.SetContent("{}");
  EXPECT_TRUE(req.String().ends_with("x-vyq-version: v\n\n{}\n"));
}

TEST(RequestTest, AppendUserAgent) {
  RpcRequest req;
  req.Base().AppendUserAgent("Core", "9.9");
  req.Base().AppendUserAgent("CPP", "9.9");
  EXPECT_TRUE(req.GetUserAgent().empty());
  req.Base().AppendUserAgent("agent", "1.0");
  req.Base().AppendUserAgent("tool", "2");
  req.Base().AppendUserAgent("agent", "1.1");
  req.Base().AppendUserAgent("Agent", "x");
  using UA = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(req.GetUserAgent(), (UA{{"agent", "1.1"}, {"tool", "2"}, {"Agent", "x"}}));

  auto [none, had] = req.Base().GetContentType();
  EXPECT_FALSE(had);
  req.Base().SetContentType("application/json");
  EXPECT_EQ(req.Base().GetContentType(), std::make_pair(std::string("application/json"), true));
}

TEST(RequestTest, IntegerAndBoolean) {
  EXPECT_FALSE(Integer().HasValue());
  EXPECT_TRUE(Integer("0").HasValue());
  EXPECT_EQ(*Integer("-42").GetValue(), -42);
  EXPECT_EQ(*Integer("9223372036854775807").GetValue64(), INT64_MAX);
  EXPECT_EQ(Integer("x").GetValue().error().Message(), "parsing \"x\": invalid syntax");
  EXPECT_FALSE(Integer("").GetValue());
  EXPECT_EQ(Integer("9223372036854775808").GetValue64().error().Message(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(NewInteger(0).Text(), "0");

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*Boolean(t).GetValue());
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(*Boolean(f).GetValue());
  }
  auto yes = Boolean("yes").GetValue();
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().Message(), "parsing \"yes\": invalid syntax");
  EXPECT_FALSE(Boolean("").GetValue());
  EXPECT_FALSE(Boolean().HasValue());
  EXPECT_EQ(NewBoolean(false).Text(), "false");
}

}  // namespace
}  // namespace morvex::sdk::requests
