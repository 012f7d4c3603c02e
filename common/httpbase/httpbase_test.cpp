#include "common/httpbase/httpbase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "testing/metadata/fake_metadata.h"

namespace morvex::httpbase {
namespace {

using metadata::FakeMetadataService;
using metadata::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

class HttpbaseTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(v);
    }
  }
  void TearDown() override { unsetenv("http_proxy"); }
  FakeMetadataService server_;
};

TEST_F(HttpbaseTest, StatusRule) {
  struct Case {
    int status;
    bool ok;
  };
  const Case cases[] = {{200, true},  {204, true},  {302, true},  {399, true},  {400, true},
                        {401, false}, {403, false}, {404, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Set("/s", Reply{c.status, c.status == 204 ? "" : "body " + std::to_string(c.status)});
    auto got = Get(server_.URL("/s"));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.status == 204 ? "" : "body " + std::to_string(c.status));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                "unexpected HTTP(S) status code " + std::to_string(c.status));
      EXPECT_EQ(StatusCodeOf(got.error()), c.status);
      ASSERT_NE(got.error().As<StatusCodeError>(), nullptr);
      EXPECT_EQ(got.error().As<StatusCodeError>()->StatusCode(), c.status);
    }
  }
}

TEST_F(HttpbaseTest, ABodyOverItsLimitIsAnError) {
  server_.Set("/id", Reply{200, std::string(kShortBodyLimit, 'i')});
  auto exact = Get(server_.URL("/id"), {WithBodyLimit(kShortBodyLimit)});
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), kShortBodyLimit);

  server_.Set("/id", Reply{200, std::string(kShortBodyLimit + 1, 'i')});
  auto over = Get(server_.URL("/id"), {WithBodyLimit(kShortBodyLimit)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), BodyTooLong(server_.URL("/id"), kShortBodyLimit).Message());
  EXPECT_EQ(over.error().Message(),
            "Get \"" + server_.URL("/id") + "\": the reply's body is longer than 4096 bytes");

  // Without an option the default limit holds.
  server_.Set("/huge", Reply{200, std::string(kDefaultBodyLimit + 1, 'h')});
  EXPECT_FALSE(Get(server_.URL("/huge")));
}

TEST_F(HttpbaseTest, StatusCodeErrorSurvivesWrapping) {
  base::Error wrapped = base::Wrapf(NewStatusCodeError(404), "read region");
  EXPECT_EQ(wrapped.Message(), "read region: unexpected HTTP(S) status code 404");
  EXPECT_EQ(StatusCodeOf(wrapped), 404);
  EXPECT_EQ(StatusCodeOf(base::Errorf("connection refused")), 0);
}

TEST_F(HttpbaseTest, SendsUserAgentAndCallerHeaders) {
#if defined(__i386__)
  const std::string arch = "386";
#elif defined(__x86_64__)
  const std::string arch = "amd64";
#else
  const std::string arch = UserAgentValue().substr(6, UserAgentValue().find('/') - 6);
#endif
  EXPECT_EQ(UserAgentValue(), "linux_" + arch + "/" + AgentVersion());
  int parts = 0;
  for (size_t start = 0; start <= AgentVersion().size(); ++parts) {
    size_t dot = std::min(AgentVersion().find('.', start), AgentVersion().size());
    std::string piece = AgentVersion().substr(start, dot - start);
    EXPECT_FALSE(piece.empty());
    EXPECT_EQ(piece.find_first_not_of("0123456789"), std::string::npos) << AgentVersion();
    start = dot + 1;
  }
  EXPECT_EQ(parts, 4) << AgentVersion();

  server_.SetBody("/h", "ok");
  ASSERT_TRUE(Get(server_.URL("/h")));
  ASSERT_TRUE(Get(server_.URL("/h"), {WithHeaders({{"X-Extra", "1"}, {"user-agent", "mine"}})}));
  auto reqs = server_.RequestsFor("/h");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), UserAgentValue());
  EXPECT_EQ(reqs[1].Header("User-Agent"), "mine") << "a caller's header replaces the built-in one";
  EXPECT_EQ(reqs[1].Header("X-Extra"), "1");
}

TEST_F(HttpbaseTest, TransportErrorNamesTheURL) {
  int closedPort;
  {
    FakeMetadataService gone;
    closedPort = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  auto got = Get(url);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), testing::StartsWith("Get \"" + url + "\": "));
  EXPECT_EQ(StatusCodeOf(got.error()), 0);
}

// The reply comes after 3.5 s: a 2 s option gives up first, the default 5 s waits for it.
TEST_F(HttpbaseTest, TimeoutOptionReplacesTheDefault) {
  server_.Set("/slow", Reply{200, "late", milliseconds(3500)});
  auto shortWait = Get(server_.URL("/slow"), {WithTimeoutInSeconds(2)});
  ASSERT_FALSE(shortWait);
  EXPECT_THAT(shortWait.error().Message(), testing::HasSubstr("timed out"));
  server_.ReleaseDelays();
  auto defaultWait = Get(server_.URL("/slow"));
  ASSERT_TRUE(defaultWait) << defaultWait.error().Message();
  EXPECT_EQ(*defaultWait, "late");
}

TEST_F(HttpbaseTest, HangingServiceHitsTheTimeout) {
  server_.Set("/hang", Reply{200, "never", std::chrono::minutes(10)});
  auto got = Get(server_.URL("/hang"), {WithTimeoutInSeconds(1)});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), testing::HasSubstr("timed out"));
}

TEST_F(HttpbaseTest, BodyThatNeverArrivesGivesEmptyTextWithoutError) {
  Reply r{200, "the body"};
  r.bodyDelay = std::chrono::minutes(10);
  server_.Set("/stall", r);
  auto got = Get(server_.URL("/stall"), {WithTimeoutInSeconds(1)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "");

  r.status = 404;
  server_.Set("/stall404", r);
  auto notFound = Get(server_.URL("/stall404"), {WithTimeoutInSeconds(1)});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(StatusCodeOf(notFound.error()), 404);
}

// A second fake plays a forwarding proxy: it answers every request itself.
TEST_F(HttpbaseTest, ProxyFromEnvironmentExceptForTheMetadataService) {
  FakeMetadataService proxy;
  proxy.SetFallback(Reply{200, "via proxy"});
  FakeMetadataService metadataService;
  metadataService.ExportAddress();
  metadataService.SetBody("/latest/meta-data/instance-id", "i-direct");
  server_.SetBody("/other", "direct");
  setenv("http_proxy", ("http://" + proxy.Address()).c_str(), 1);

  auto other = Get(server_.URL("/other"));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(server_.CountFor("/other"), 0u);

  auto md = Get(metadataService.URL("/latest/meta-data/instance-id"));
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(*md, "i-direct");
  EXPECT_EQ(proxy.Requests().size(), 1u) << "the metadata service is never reached by proxy";

  // A query does not change the host and port.
  auto mdQuery = Get(metadataService.URL("/latest/meta-data/instance-id?x=1"));
  ASSERT_TRUE(mdQuery);
  EXPECT_EQ(*mdQuery, "i-direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

}  // namespace
}  // namespace morvex::httpbase
