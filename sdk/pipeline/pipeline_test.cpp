#include "sdk/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/errors/errors.h"
#include "testing/doubles/scoped_env.h"

namespace morvex::sdk::pipeline {
namespace {

using doubles::ScopedEnv;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every proxy variable unset for the test's duration.
struct NoProxyEnv {
  ScopedEnv a{"HTTPS_PROXY", nullptr}, b{"https_proxy", nullptr}, c{"HTTP_PROXY", nullptr},
      d{"http_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

TEST(PipelineTest, RuleEndpoints) {
  ScopedEnv suffix("MORVEX_PELLON_API_DOMAIN_SUFFIX", "localhost:8443");
  struct Case {
    std::string type, network, region, product, want;
  } cases[] = {
      {"regional", "vpc", "cn-test", "Jyv", "jyv-vpc.cn-test.localhost:8443"},
      {"regional", "public", "cn-test", "jyv", "jyv.cn-test.localhost:8443"},
      {"regional", "", "CN-Test", "JYV", "jyv.CN-Test.localhost:8443"},  // region keeps its case
      {"central", "vpc", "cn-test", "jyv", "jyv-vpc.localhost:8443"},
      {"central", "", "", "jyv", "jyv.localhost:8443"},
  };
  for (const auto& c : cases) {
    auto got = RuleEndpoint(c.type, c.network, c.region, c.product);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  auto noRegion = RuleEndpoint("regional", "", "", "jyv");
  ASSERT_FALSE(noRegion);
  EXPECT_EQ(noRegion.error().Message(), "RegionId is empty, please set a valid RegionId.");

  EXPECT_TRUE(IsValidNetwork(""));
  EXPECT_TRUE(IsValidNetwork("vpc_1-a"));
  EXPECT_FALSE(IsValidNetwork("vpc.evil"));
  EXPECT_FALSE(IsValidNetwork("a/b"));
}

TEST(PipelineTest, ProxyChoice) {
  NoProxyEnv clean;
  const std::string https = "https://jyv.cn-test.localhost:8080/?a=1";
  const std::string http = "http://jyv.cn-test.localhost:8080/";
  const std::string host = "jyv.cn-test.localhost:8080";
  struct Case {
    const char* name;
    ProxySettings settings;
    std::vector<std::pair<const char*, const char*>> env;
    std::string url, want;
  } cases[] = {
      {"nothing set", {}, {}, https, ""},
      {"client https proxy", {"", "http://p:1", ""}, {}, https, "http://p:1"},
      {"client http proxy is not for https", {"http://p:1", "", ""}, {}, https, ""},
      {"HTTPS_PROXY before https_proxy",
       {},
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       https,
       "http://up:1"},
      {"https_proxy", {}, {{"https_proxy", "http://low:1"}}, https, "http://low:1"},
      {"HTTP_PROXY only for http", {}, {{"HTTP_PROXY", "http://p:2"}}, https, ""},
      {"HTTP_PROXY for http", {}, {{"HTTP_PROXY", "http://p:2"}}, http, "http://p:2"},
      {"client wins over env",
       {"", "http://c:1", ""},
       {{"HTTPS_PROXY", "http://e:1"}},
       https,
       "http://c:1"},
      {"no-proxy star suffix", {"", "http://p:1", "*.localhost"}, {}, https, ""},
      {"no-proxy localhost anywhere", {"", "http://p:1", "localhost"}, {}, https, ""},
      {"no-proxy other host", {"", "http://p:1", "example\\.com"}, {}, https, "http://p:1"},
      {"no-proxy empty items match nothing",
       {"", "http://p:1", "x1,,y2,"},
       {},
       https,
       "http://p:1"},
      {"client no-proxy replaces the env lists",
       {"", "http://p:1", "nomatch"},
       {{"NO_PROXY", "localhost"}},
       https,
       "http://p:1"},
      {"NO_PROXY before no_proxy",
       {"", "http://p:1", ""},
       {{"NO_PROXY", "nomatch"}, {"no_proxy", "localhost"}},
       https,
       "http://p:1"},
      {"no_proxy", {"", "http://p:1", ""}, {{"no_proxy", "localhost"}}, https, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    auto got = ChooseProxy(c.settings, c.url, host);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PipelineTest, ProxyErrorsEndTheCall) {
  NoProxyEnv clean;
  const std::string url = "https://h.localhost/";
  // A lone "(" fails with or without a proxy.
  for (const ProxySettings& s :
       {ProxySettings{"", "", "("}, ProxySettings{"", "http://p:1", "("}}) {
    auto got = ChooseProxy(s, url, "h.localhost");
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("missing )"));
  }
  auto bad = ChooseProxy({"", "http://user:secret@", ""}, url, "h.localhost");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid proxy URL"));
  EXPECT_THAT(bad.error().Message(), ::testing::Not(HasSubstr("secret")));
}

TEST(PipelineTest, UserAgent) {
  const std::string& base = DefaultUserAgent();
#if defined(__i386__)
  EXPECT_THAT(base, StartsWith("TanquilCloud (linux; 386) "));
#else
  EXPECT_THAT(base, StartsWith("TanquilCloud (linux; amd64) "));
#endif
  EXPECT_THAT(base, ::testing::EndsWith(" Core/0.0.1"));
  EXPECT_EQ(ComposeUserAgent({}, {}, ""), base);
  EXPECT_EQ(ComposeUserAgent({{"a", "1"}, {"b", "2"}}, {{"b", "3"}}, "x"),
            base + " a/1 b/3 Extra/x");
}

TEST(PipelineTest, TimeoutPrecedence) {
  const auto z = seconds(0);
  struct Case {
    std::chrono::nanoseconds request, client, config, table, want;
  } cases[] = {
      {seconds(2), seconds(30), seconds(40), seconds(50), seconds(2)},
      {z, seconds(30), seconds(40), seconds(50), seconds(30)},
      {z, z, seconds(40), seconds(50), seconds(40)},
      {z, z, z, seconds(50), seconds(50)},
      {z, z, z, z, seconds(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadTimeout(c.request, c.client, c.config, c.table), c.want);
  }
  EXPECT_EQ(ConnectTimeout(seconds(1), seconds(2)), seconds(1));
  EXPECT_EQ(ConnectTimeout(z, seconds(2)), seconds(2));
  EXPECT_EQ(ConnectTimeout(z, z), seconds(5));
}

TEST(PipelineTest, TimeoutErrorTexts) {
  const base::Error sendError("Get \"https://h/\": connection refused");
  auto connect = TimeoutError(4, sendError, false);
  const auto* ce = errors::AsClientError(connect);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->ErrorCode(), "SDK.TimeoutError");
  EXPECT_EQ(ce->Message(),
            "The request timed out 4 times(4 for retry), perhaps we should have the threshold "
            "raised a little? Connect timeout. Please set a valid ConnectTimeout.");
  ASSERT_NE(ce->OriginError(), nullptr);
  EXPECT_EQ(ce->OriginError()->Message(), sendError.Message());
  auto read = TimeoutError(1, sendError, true);
  EXPECT_THAT(
      errors::AsClientError(read)->Message(),
      ::testing::EndsWith("1 times(1 for retry), perhaps we should have the threshold "
                          "raised a little? Read timeout. Please set a valid ReadTimeout."));
}

}  // namespace
}  // namespace morvex::sdk::pipeline
