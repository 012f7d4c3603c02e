#include "common/util/instance_facts.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/settings.h"
#include "common/apiserver/apiserver.h"
#include "common/httpbase/httpbase.h"
#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"

namespace morvex::util {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnknown = "unknown";
// After a failed metadata read, the next read waits this long, so that callers do not each
// wait for a metadata service that does not answer.
constexpr Clock::duration kFactRetryInterval = std::chrono::minutes(1);

std::mutex clockMu;
std::function<Clock::time_point()> clockFunc;

Clock::time_point Now() {
  std::lock_guard lock(clockMu);
  return clockFunc ? clockFunc() : Clock::now();
}

// A metadata fact: kept once read, "unknown" after a failure.
struct FactCache {
  std::mutex mu;
  std::string value;
  std::optional<Clock::time_point> failedAt;

  template <typename Fetch>
  std::string Get(const Fetch& fetch) {
    std::lock_guard lock(mu);
    if (!value.empty()) return value;
    if (failedAt && Now() - *failedAt < kFactRetryInterval) return std::string(kUnknown);
    base::Result<std::string> answer = fetch();
    if (!answer) {
      failedAt = Now();
      return std::string(kUnknown);
    }
    failedAt.reset();
    value = std::move(*answer);
    return value;
  }
  void Reset() {
    std::lock_guard lock(mu);
    value.clear();
    failedAt.reset();
  }
};

struct ServerHostCache {
  std::mutex mu;
  std::string host;
};

struct RoleNameCache {
  std::mutex mu;
  std::string name;
  std::optional<base::Error> err;
  std::optional<Clock::time_point> fetchedAt;
};

ServerHostCache& serverHost() {
  static ServerHostCache cache;
  return cache;
}
FactCache& instanceId() {
  static FactCache cache;
  return cache;
}
FactCache& zoneId() {
  static FactCache cache;
  return cache;
}
RoleNameCache& roleName() {
  static RoleNameCache cache;
  return cache;
}

}  // namespace

std::string GetServerHost() {
  auto& cache = serverHost();
  std::lock_guard lock(cache.mu);
  if (cache.host.empty()) {
    const log::Logger& logger = log::GetLogger();
    auto domain = requester::GetServerDomain(logger);
    if (domain) {
      cache.host = std::move(*domain);
    } else {
      logger.WithError(domain.error()).Error("Failed to determine API server domain");
    }
  }
  return cache.host;
}

std::string GetRegionId() {
  const log::Logger& logger = log::GetLogger();
  auto regionId = requester::GetRegionId(logger);
  if (!regionId) {
    logger.WithError(regionId.error()).Error("Failed to determine region id");
    return "";
  }
  return *regionId;
}

std::string GetInstanceId() {
  return instanceId().Get([] {
    return httpbase::Get(settings::MetadataURL("/latest/meta-data/instance-id"),
                         {httpbase::WithBodyLimit(httpbase::kShortBodyLimit)});
  });
}

std::string GetAzoneId() {
  return zoneId().Get([]() -> base::Result<std::string> {
    auto reply =
        HttpGet(settings::MetadataURL("/latest/meta-data/zone-id"), httpbase::kShortBodyLimit);
    if (reply.err) return base::Fail(*reply.err);
    return std::move(reply.text);
  });
}

base::Result<std::string> GetRoleName() {
  auto reply = HttpGet(settings::MetadataURL("/latest/meta-data/quib/security-credentials/"),
                       httpbase::kShortBodyLimit);
  auto& cache = roleName();
  std::lock_guard lock(cache.mu);
  cache.name = reply.err ? std::string() : reply.text;
  cache.err = reply.err;
  cache.fetchedAt = Now();
  if (reply.err) return base::Fail(*reply.err);
  return cache.name;
}

base::Result<std::string> GetRoleNameTtl(std::chrono::steady_clock::duration ttl) {
  auto& cache = roleName();
  {
    std::lock_guard lock(cache.mu);
    if (cache.fetchedAt && Now() - *cache.fetchedAt < ttl) {
      if (cache.err) return base::Fail(*cache.err);
      return cache.name;
    }
  }
  return GetRoleName();
}

bool IsSelfHosted() {
  const char* host = std::getenv("MORVEX_PELLON_SERVER_HOST");
  return host != nullptr && *host != '\0';
}

std::string GetRegisterService(const std::string& region, const std::string& networkmode) {
  constexpr std::string_view kPath = "/tarsk/api/instance/register";
  if (IsSelfHosted()) {
    return "https://" + std::string(std::getenv("MORVEX_PELLON_SERVER_HOST")) + std::string(kPath);
  }
  std::string domain;
  if (networkmode == "vpc") {
    domain = region + settings::Value(settings::kIntranetDomainSuffix);
  } else {
    domain = region + settings::Value(settings::kPublicDomainSuffixDash);
    if (!apiserver::ConnectionDetect(log::GetLogger(), domain)) {
      domain = region + settings::Value(settings::kPublicDomainSuffixDot);
    }
  }
  return "https://" + domain + std::string(kPath);
}

std::string GetMetricsService() { return "https://" + GetServerHost() + "/tarsk/api/metrics"; }

// The task reports' URLs.
std::string GetVerifiedTaskService() { return ServerURL(endpoints::kTaskVerified); }
std::string GetRunningOutputService() { return ServerURL(endpoints::kTaskRunning); }
std::string GetFinishOutputService() { return ServerURL(endpoints::kTaskFinish); }
std::string GetTimeoutOutputService() { return ServerURL(endpoints::kTaskTimeout); }
std::string GetErrorOutputService() { return ServerURL(endpoints::kTaskError); }
std::string GetInvalidTaskService() { return ServerURL(endpoints::kTaskInvalid); }
std::string GetStoppedOutputService() { return ServerURL(endpoints::kTaskStopped); }

void ResetInstanceFactsForTest() {
  {
    auto& cache = serverHost();
    std::lock_guard lock(cache.mu);
    cache.host.clear();
  }
  instanceId().Reset();
  zoneId().Reset();
  {
    auto& cache = roleName();
    std::lock_guard lock(cache.mu);
    cache.name.clear();
    cache.err.reset();
    cache.fetchedAt.reset();
  }
  SetInstanceFactsClockForTest(nullptr);
}

void SetInstanceFactsClockForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clockMu);
  clockFunc = std::move(clock);
}

}  // namespace morvex::util
