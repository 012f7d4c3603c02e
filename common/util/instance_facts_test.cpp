#include "common/util/instance_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "common/httpbase/status_code_error.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::util {
namespace {

using testsupport::FixedCAProvider;
using testsupport::FixedServerProvider;
using testsupport::MemoryWriter;

constexpr const char* kInstanceIdPath = "/latest/meta-data/instance-id";
constexpr const char* kZoneIdPath = "/latest/meta-data/zone-id";
constexpr const char* kRolePath = "/latest/meta-data/quib/security-credentials/";

// A clock the test moves by hand.
struct ManualClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard lock(mu);
    return now;
  }
};

class FactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    ResetInstanceFactsForTest();
    SetInstanceFactsClockForTest([this] { return clock_.Now(); });
    log::GetLogger().SetOutput(writer_);
    md_.ExportAddress();
  }
  void TearDown() override {
    ResetInstanceFactsForTest();
    requester::ResetForTest();
  }

  metadata::FakeMetadataService md_;
  ManualClock clock_;
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
};

struct MetadataFact {
  const char* name;
  const char* path;
  std::function<std::string()> get;
};

std::vector<MetadataFact> MetadataFacts() {
  return {{"instance id", kInstanceIdPath, GetInstanceId}, {"zone id", kZoneIdPath, GetAzoneId}};
}

TEST_F(FactsTest, ConcurrentFirstCallersCauseOneRequest) {
  for (const auto& fact : MetadataFacts()) {
    SCOPED_TRACE(fact.name);
    metadata::Reply slow;
    slow.body = std::string("i-abc \n");
    slow.delay = std::chrono::milliseconds(100);
    md_.Set(fact.path, slow);
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (auto& a : answers) threads.emplace_back([&a, &fact] { a = fact.get(); });
    for (auto& t : threads) t.join();
    // The body unchanged, no trimming.
    for (const auto& a : answers) EXPECT_EQ(a, "i-abc \n");
    EXPECT_EQ(md_.CountFor(fact.path), 1u);
    // Kept: later calls ask nobody.
    md_.SetBody(fact.path, "changed");
    EXPECT_EQ(fact.get(), "i-abc \n");
    EXPECT_EQ(md_.CountFor(fact.path), 1u);
  }
}

TEST_F(FactsTest, FailureGivesUnknownAndIsAskedAgainAtMostOnceAMinute) {
  for (const auto& fact : MetadataFacts()) {
    SCOPED_TRACE(fact.name);
    md_.Set(fact.path, metadata::Reply{500, "broken"});
    EXPECT_EQ(fact.get(), "unknown");
    EXPECT_EQ(fact.get(), "unknown");
    EXPECT_EQ(md_.CountFor(fact.path), 1u);

    md_.SetBody(fact.path, "fixed");
    clock_.Advance(std::chrono::seconds(59));
    EXPECT_EQ(fact.get(), "unknown");
    EXPECT_EQ(md_.CountFor(fact.path), 1u);
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(fact.get(), "fixed");
    EXPECT_EQ(md_.CountFor(fact.path), 2u);
    clock_.Advance(std::chrono::hours(1));
    EXPECT_EQ(fact.get(), "fixed");
    EXPECT_EQ(md_.CountFor(fact.path), 2u);
  }
}

TEST_F(FactsTest, InstanceIdUsesTheBasicGetAndZoneIdTheSharedTransport) {
  md_.SetBody(kInstanceIdPath, "i-1");
  md_.SetBody(kZoneIdPath, "zone-a");
  // A selected provider's extra headers never reach the metadata service: it is plain http.
  requester::SetAPIServerProviders({std::make_shared<FixedServerProvider>(
      "server.test", requester::HttpHeaders{{"X-Extra", "1"}})});
  ASSERT_TRUE(requester::GetServerDomain(log::GetLogger()));
  EXPECT_EQ(GetInstanceId(), "i-1");
  EXPECT_EQ(GetAzoneId(), "zone-a");
  EXPECT_EQ(md_.RequestsFor(kInstanceIdPath).at(0).Header("X-Extra"), "");
  EXPECT_EQ(md_.RequestsFor(kZoneIdPath).at(0).Header("X-Extra"), "");
  // The zone id exchange is logged, the instance id one is not.
  EXPECT_EQ(writer_->Count("msg=\"GET " + md_.URL(kZoneIdPath) + " status 200"), 1u);
  EXPECT_EQ(writer_->Count(kInstanceIdPath), 0u);
}

TEST_F(FactsTest, RoleName) {
  md_.SetBody(kRolePath, "EcsRole");
  auto first = GetRoleNameTtl(std::chrono::seconds(18000));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "EcsRole");
  // Within the ttl the kept answer comes back without a request.
  md_.SetBody(kRolePath, "OtherRole");
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(GetRoleNameTtl(std::chrono::seconds(18000)).value_or("?"), "EcsRole");
  EXPECT_EQ(md_.CountFor(kRolePath), 1u);
  // GetRoleName always asks.
  EXPECT_EQ(GetRoleName().value_or("?"), "OtherRole");
  EXPECT_EQ(md_.CountFor(kRolePath), 2u);

  // A failure is kept until the ttl has passed.
  md_.Set(kRolePath, metadata::Reply{404, "no role"});
  auto failed = GetRoleName();
  ASSERT_FALSE(failed);
  EXPECT_EQ(httpbase::StatusCodeOf(failed.error()), 404);
  md_.SetBody(kRolePath, "Back");
  clock_.Advance(std::chrono::seconds(17999));
  auto kept = GetRoleNameTtl(std::chrono::seconds(18000));
  ASSERT_FALSE(kept);
  EXPECT_EQ(httpbase::StatusCodeOf(kept.error()), 404);
  EXPECT_EQ(md_.CountFor(kRolePath), 3u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(GetRoleNameTtl(std::chrono::seconds(18000)).value_or("?"), "Back");
  EXPECT_EQ(md_.CountFor(kRolePath), 4u);
}

TEST_F(FactsTest, ServerHostIsKeptOnceFound) {
  auto provider = std::make_shared<FixedServerProvider>(base::Fail(requester::ErrNotProvided()));
  requester::SetAPIServerProviders({provider});
  EXPECT_EQ(GetServerHost(), "");
  EXPECT_EQ(GetServerHost(), "");
  EXPECT_EQ(provider->calls.load(), 2);
  EXPECT_EQ(writer_->Count("Failed to determine API server domain"), 2u);

  provider->SetDomain(std::string("server.test"));
  EXPECT_EQ(GetServerHost(), "server.test");
  int asked = provider->calls.load();
  provider->SetDomain(std::string("other.test"));
  EXPECT_EQ(GetServerHost(), "server.test");
  EXPECT_EQ(GetMetricsService(), "https://server.test/tarsk/api/metrics");
  const std::pair<std::function<std::string()>, const char*> reports[] = {
      {GetVerifiedTaskService, "verified"}, {GetRunningOutputService, "running"},
      {GetFinishOutputService, "finish"},   {GetTimeoutOutputService, "timeout"},
      {GetErrorOutputService, "error"},     {GetInvalidTaskService, "invalid"},
      {GetStoppedOutputService, "stopped"}};
  for (const auto& [url, name] : reports) {
    EXPECT_EQ(url(), std::string("https://server.test/tarsk/api/v1/task/") + name);
  }
  EXPECT_EQ(provider->calls.load(), asked);
}

class RegionIdOf final : public requester::RegionIdProvider {
 public:
  explicit RegionIdOf(base::Result<std::string> answer) : answer_(std::move(answer)) {}
  std::string Name() override { return "RegionIdOf"; }
  base::Result<std::string> RegionId(const log::FieldLogger&) override { return answer_; }

 private:
  base::Result<std::string> answer_;
};

TEST_F(FactsTest, RegionId) {
  requester::SetRegionIdProviders({std::make_shared<RegionIdOf>(std::string("cn-test"))});
  EXPECT_EQ(GetRegionId(), "cn-test");
  requester::SetRegionIdProviders(
      {std::make_shared<RegionIdOf>(base::Fail(base::Error("no region here")))});
  EXPECT_EQ(GetRegionId(), "");
  EXPECT_EQ(writer_->Count("Failed to determine region id"), 1u);
}

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST_F(FactsTest, RegisterService) {
  // The dash-form host answers connection detection; names under "localhost" are loopback.
  server::FakeServer server(server::ServerOptions{},
                            {"cn-good-axt.localhost", "cn-bad-axt.localhost"});
  requester::SetRootCAProviders(
      {std::make_shared<FixedCAProvider>("TestCA", server.CA().CertPem())});
  server.SetHandler("GET", "/tarsk/api/connection_detect", [](const server::RecordedRequest& r) {
    return server::Reply(200, r.HeaderValue("Host").rfind("cn-good", 0) == 0 ? "ok" : "no");
  });
  std::string port = std::to_string(server.Port());
  ScopedEnv dash("MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DASH", "-axt.localhost:" + port);
  ScopedEnv dot("MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DOT", ".axt.example:" + port);
  ScopedEnv intranet("MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX", ".inner.example");

  struct Case {
    std::string region;
    std::string mode;
    std::string want;
    size_t wantDetections;
  };
  std::vector<Case> cases = {
      {"cn-good", "vpc", "https://cn-good.inner.example/tarsk/api/instance/register", 0},
      {"cn-good", "classic",
       "https://cn-good-axt.localhost:" + port + "/tarsk/api/instance/register", 1},
      {"cn-bad", "classic", "https://cn-bad.axt.example:" + port + "/tarsk/api/instance/register",
       1},
      {"cn-good", " vpc", "https://cn-good-axt.localhost:" + port + "/tarsk/api/instance/register",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + "/" + c.mode);
    server.ClearRequests();
    EXPECT_EQ(GetRegisterService(c.region, c.mode), c.want);
    EXPECT_EQ(server.RequestsTo("/tarsk/api/connection_detect").size(), c.wantDetections);
  }

  ScopedEnv host("MORVEX_PELLON_SERVER_HOST", "self.example:8443");
  EXPECT_TRUE(IsSelfHosted());
  server.ClearRequests();
  EXPECT_EQ(GetRegisterService("cn-bad", "classic"),
            "https://self.example:8443/tarsk/api/instance/register");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace morvex::util
