#include "agent/checkkdump/checkkdump.h"

#include <chrono>
#include <mutex>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/process/process.h"
#include "common/util/core/util.h"
#include "common/util/osutil/osutil.h"

namespace morvex::checkkdump {
namespace {

constexpr auto kCheckInterval = std::chrono::hours(24);
constexpr int kCommandTimeLimit = 10;  // seconds

struct State {
  std::mutex mu;
  internal::Decision decision;
  timermanager::TimerManager* manager = nullptr;  // tests only
};

State& S() {
  static State s;
  return s;
}

internal::Decision Decided() {
  std::lock_guard lock(S().mu);
  return S().decision;
}

std::string WithoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

}  // namespace

base::Result<std::string> getLinuxOsMajorVer() {
  process::ProcessCmd cmd;
  process::SafeBuffer out;
  auto run = cmd.SyncRun(
      "", "bash", {"-c", "lsb_release -r 2>/dev/null |awk '{print $NF}' |awk -F. '{print $1}'"},
      out, out, {}, kCommandTimeLimit);
  if (run.status != process::kStatusSuccess) {
    return base::Fail(run.err ? *run.err : base::Error("lsb_release run failed"));
  }
  return WithoutLineFeeds(out.String());
}

Status serviceStatus() {
  internal::Decision d = Decided();
  process::ProcessCmd cmd;
  process::SafeBuffer out;
  if (d.serviceType) {
    auto run =
        cmd.SyncRun("", "bash", {"-c", "chkconfig --list  " + d.kdumpServiceName + " |grep -q on"},
                    out, {}, {}, kCommandTimeLimit);
    if (run.status != process::kStatusSuccess) {
      return {"OFF", run.err ? run.err : base::Error("run failed")};
    }
    return {run.exitCode == 0 ? "ON" : "OFF", std::nullopt};
  }
  auto run = cmd.SyncRun("", "bash", {"-c", "systemctl  is-enabled  " + d.kdumpServiceName}, out,
                         out, {}, kCommandTimeLimit);
  if (run.status != process::kStatusSuccess) {
    return {"OFF", run.err ? run.err : base::Error("run failed")};
  }
  return {WithoutLineFeeds(out.String()) == "enabled" ? "ON" : "OFF", std::nullopt};
}

void doCheck() {
  Status status = serviceStatus();
  if (status.err) log::GetLogger().Error("Get kdump service status err: ", *status.err);
  metrics::GetKdumpServiceStatusEvent({"status", status.value}).ReportEvent();
}

base::Result<void> CheckKdumpTimer() {
  log::Logger& logger = log::GetLogger();
  internal::Decision d;
  d.serviceType = !util::IsSystemdLinux();
  // The name as the release file gives it: the table's keys are not the normalised names.
  osutil::Fact platform = osutil::OriginPlatformName();
  if (platform.err) logger.Warn("Get platFormName err: ", *platform.err);
  for (const auto& [key, distribution] : distroMap) {
    if (platform.value.find(key) != std::string::npos) {
      d.distribution = distribution;
      break;
    }
  }
  d.kdumpServiceName = "kdump";
  if (auto major = getLinuxOsMajorVer()) d.majorVer = *major;
  if (d.distribution == "ubuntu" || d.distribution == "debian") {
    d.kdumpServiceName = "kdump-tools";
  } else if (d.distribution == "suse" && d.majorVer == "11") {
    d.kdumpServiceName = "boot.kdump";
  }
  timermanager::TimerManager* manager;
  {
    std::lock_guard lock(S().mu);
    S().decision = d;
    manager = S().manager != nullptr ? S().manager : timermanager::GetTimerManager();
  }
  if (manager == nullptr) return base::Fail(base::Error("timer manager not initialized"));
  auto timer = manager->CreateTimerInNanoseconds(doCheck, kCheckInterval);
  if (!timer) return base::Fail(timer.error());
  if (auto started = (*timer)->Run(); !started) return base::Fail(started.error());
  return {};
}

namespace internal {

Decision GetDecisionForTest() { return Decided(); }

void SetTimerManagerForTest(timermanager::TimerManager* manager) {
  std::lock_guard lock(S().mu);
  S().manager = manager;
}

}  // namespace internal
}  // namespace morvex::checkkdump
