#include "agent/checknet/checknet.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent/pluginmanager/pluginmanager.h"
#include "base/context.h"
#include "base/executil.h"
#include "base/wraptask.h"
#include "common/networkcategory/networkcategory.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/serialport/serialport.h"
#include "common/util/fileutil/fileutil.h"
#include "common/util/versionutil/versionutil.h"

namespace morvex::checknet {
namespace {

using std::chrono::milliseconds;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

constexpr milliseconds kNetcheckDeadline = std::chrono::seconds(180);
constexpr milliseconds kCollectionDeadline = std::chrono::seconds(60);
constexpr auto kSerialReportInterval = std::chrono::seconds(3600);

struct State {
  std::mutex mu;  // guards the members below but the locks' own state
  std::string netcheckPath;
  std::shared_ptr<const CheckReport> lastReport;
  std::vector<std::string> serialDevices;
  milliseconds netcheckDeadline{0};
  milliseconds collectionDeadline{0};
  SteadyNow steadyNow;
  std::optional<std::chrono::steady_clock::time_point> lastSerialReport;

  std::mutex netcheckPathLock;  // serialises the path search
  std::atomic<int32_t> forceToReportResponses{0};
  std::atomic<bool> collectionInvokeRunning{false};

  // The one-check-at-a-time lock, taken with try-lock only; idle wakes WaitIdleForTest.
  std::mutex refreshingMu;
  std::condition_variable idle;
  bool refreshing = false;
};

State& S() {
  static State s;
  return s;
}

log::Entry Logger() { return log::GetLogger().WithField("module", "checknet"); }

// The version of a plug-in record as one path component, else an error.
base::Result<std::string> VersionComponent(const pluginmanager::PluginInfo& p) {
  const std::string& v = p.Version;
  if (v.empty() || v == "." || v == ".." || v.find('/') != std::string::npos ||
      v.find('\0') != std::string::npos) {
    return base::Fail(base::Error("invalid plugin version \"" + log::Shorten(v) + "\""));
  }
  return v;
}

// Runs the program with its streams on the null device in a process group of its own,
// killed as a group at the deadline.
InvokeResult Run(const std::string& path, const std::vector<std::string>& args,
                 milliseconds deadline) {
  auto cmd = executil::CommandWithContext(base::Context::WithTimeout(deadline), path, args);
  cmd.Setpgid = true;
  auto r = cmd.Run();
  if (r) return {};
  if (auto* exit = r.error().As<executil::ExitError>()) return {exit->exitCode, std::nullopt};
  return {0, r.error()};
}

std::string Join(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

milliseconds Deadline(milliseconds set, milliseconds real) { return set.count() > 0 ? set : real; }

void DoNetcheck(const NetcheckRequestType& requestType) {
  State& s = S();
  {
    std::lock_guard lock(s.refreshingMu);
    if (s.refreshing) return;
    s.refreshing = true;
  }
  auto release = [&s] {
    std::lock_guard lock(s.refreshingMu);
    s.refreshing = false;
    s.idle.notify_all();
  };
  auto logger = Logger();
  logger.Infof("requestType: {}", requestType);
  logger.WithField("requestType", requestType)
      .Info("Invoke netcheck program in response to checknet request");
  auto result = invokeNetcheck();
  if (result.err) {
    logger.WithError(*result.err).Error("Failed to invoke netcheck program");
    release();
    return;
  }
  auto report = std::make_shared<const CheckReport>(
      CheckReport{result.exitCode, std::chrono::system_clock::now()});
  {
    std::lock_guard lock(s.mu);
    s.lastReport = report;
  }
  s.forceToReportResponses.fetch_add(1);
  auto secs = std::chrono::floor<std::chrono::seconds>(report->FinishedTime);
  logger.WithFields({{"result", result.exitCode}, {"finishedTime", fmt::format("{:%FT%TZ}", secs)}})
      .Info("Finished network diagnostic");
  release();
}

}  // namespace

const base::Error& ErrNetworkCategoryNotDetected() {
  static const base::Error e("Network category has not been detected");
  return e;
}
const base::Error& ErrLastInvokeNotFinish() {
  static const base::Error e("Last invoke not finish");
  return e;
}
const base::Error& ErrNetcheckExecutableNotFound() {
  static const base::Error e("Failed to find netcheck executable");
  return e;
}

std::string _NetworkCategoryCache::Get() const {
  {
    std::lock_guard lock(mu_);
    if (!neverDirectRW_atomic_networkCategory.empty()) return neverDirectRW_atomic_networkCategory;
  }
  return networkcategory::Get();
}

void _NetworkCategoryCache::Set(const std::string& category) {
  std::lock_guard lock(mu_);
  neverDirectRW_atomic_networkCategory = category;
}

_NetworkCategoryCache& networkCategoryCache() {
  static _NetworkCategoryCache cache;
  return cache;
}

void RequestNetcheck(const NetcheckRequestType& requestType) {
  if (requestType != kForceOnce) {
    Logger().WithField("requestType", requestType).Error("Invalid netcheck request type");
    return;
  }
  auto started = base::StartWithDefaultPanicHandler([requestType] { DoNetcheck(requestType); });
  if (!started) Logger().WithError(started.error()).Error("Failed to start netcheck");
}

std::optional<CheckReport> RecentReport() {
  State& s = S();
  std::shared_ptr<const CheckReport> report;
  {
    std::lock_guard lock(s.mu);
    report = s.lastReport;
  }
  if (!report) return std::nullopt;
  int32_t n = s.forceToReportResponses.load();
  while (n > 0) {
    if (s.forceToReportResponses.compare_exchange_weak(n, n - 1)) return *report;
  }
  return std::nullopt;
}

InvokeResult invokeNetcheck() {
  const std::string category = networkCategoryCache().Get();
  if (category == networkcategory::kUnknown) return {0, ErrNetworkCategoryNotDetected()};
  if (category != networkcategory::kVpc) {
    return {0, base::Error("Unsupported network category: " + category)};
  }
  std::string path = getNetcheckPath();
  if (path.empty()) return {0, ErrNetcheckExecutableNotFound()};
  std::vector<std::string> args{"stack-diagnostic", "--fast-fail"};
  Logger().Infof("invokeNetcheck: {} {}", path, Join(args));
  milliseconds deadline;
  {
    std::lock_guard lock(S().mu);
    deadline = Deadline(S().netcheckDeadline, kNetcheckDeadline);
  }
  return Run(path, args, deadline);
}

InvokeResult invokeCollection(const log::FieldLogger& logger, const std::string& taskId) {
  State& s = S();
  bool expected = false;
  if (!s.collectionInvokeRunning.compare_exchange_strong(expected, true)) {
    return {0, ErrLastInvokeNotFinish()};
  }
  struct Clear {
    State& s;
    ~Clear() { s.collectionInvokeRunning = false; }
  } clear{s};
  std::string path = getNetcheckPath();
  if (path.empty()) return {0, ErrNetcheckExecutableNotFound()};
  std::vector<std::string> args{"preset-collect", "--confName", "noNetwork", "--variables",
                                "RegionId=" + requester::PeekRegionId()};
  if (!taskId.empty()) {
    args.emplace_back("--taskId");
    args.push_back(taskId);
  }
  logger.Infof("Invoke netcheck: {} {}", path, Join(args));
  milliseconds deadline;
  {
    std::lock_guard lock(s.mu);
    deadline = Deadline(s.collectionDeadline, kCollectionDeadline);
  }
  auto result = Run(path, args, deadline);
  if (result.err) logger.Errorf("Netcheck cmd failed: {}", result.err->Message());
  return result;
}

std::string getNetcheckPath() {
  State& s = S();
  std::lock_guard search(s.netcheckPathLock);
  {
    std::lock_guard lock(s.mu);
    if (!s.netcheckPath.empty()) return s.netcheckPath;
  }
  if (auto r = initNetcheckPath(); !r) {
    Logger().WithError(r.error()).Error("Failed to detect netcheck executable path");
  }
  std::lock_guard lock(s.mu);
  return s.netcheckPath;
}

base::Result<void> initNetcheckPath() {
  State& s = S();
  auto setPath = [&s](std::string path) {
    std::lock_guard lock(s.mu);
    s.netcheckPath = std::move(path);
  };
  auto logger = Logger();
  auto dir = pathutil::GetCurrentPath();
  if (!dir) {
    setPath("");
    return base::Fail(dir.error());
  }
  std::string ownDir = std::filesystem::absolute(*dir).lexically_normal().string();
  std::string parentDir = std::filesystem::path(ownDir).parent_path().string();
  auto pathIn = [](const std::string& base, const std::string& version) {
    return (std::filesystem::path(base) / "plugin" / std::string(kPluginName) / version /
            std::string(kExecutableName))
        .string();
  };
  // A record whose version cannot stand in a path counts as not found.
  auto lookup =
      [](base::Result<pluginmanager::PluginInfo> found) -> base::Result<pluginmanager::PluginInfo> {
    if (!found) return found;
    if (auto v = VersionComponent(*found); !v) return base::Fail(v.error());
    return found;
  };
  const std::string name(kPluginName);
  const std::string type(vyqpluginmanager::kPluginTypeCommander);
  auto installed = lookup(pluginmanager::QueryPluginFromLocal(name, type));
  auto preInstalled = lookup(pluginmanager::QueryPluginFromLocalPreInstalled(name, type));
  std::string path;
  if (!installed && !preInstalled) {
    auto e = base::Error(
        fmt::format("query installed plugin failed:{}; query pre-installed plugin failed:{}",
                    installed.error().Message(), preInstalled.error().Message()));
    logger.Error(e.Message());
    return base::Fail(e);
  } else if (!installed) {
    logger.WithError(installed.error())
        .Error("Failed to query installed plugin, use pre-installed plugin");
    path = pathIn(ownDir, preInstalled->Version);
  } else if (!preInstalled) {
    logger.WithError(preInstalled.error())
        .Error("Failed to query pre-installed plugin, use installed plugin");
    path = pathIn(parentDir, installed->Version);
  } else if (versionutil::CompareVersion(installed->Version, preInstalled->Version) <= 0) {
    logger.Info("Use pre-installed plugin");
    path = pathIn(ownDir, preInstalled->Version);
  } else {
    logger.Info("Use installed plugin");
    path = pathIn(parentDir, installed->Version);
  }
  if (!fileutil::CheckFileIsExist(path)) {
    setPath("");
    auto e = base::Error("Netcheck executable not found at " + path);
    logger.Error(e.Message());
    return base::Fail(e);
  }
  setPath(path);
  return {};
}

base::Result<void> ReportNetworkBlockToSerialPort(const base::Error& heartbeatErr) {
  State& s = S();
  std::vector<std::string> devices;
  {
    std::lock_guard lock(s.mu);
    auto now = s.steadyNow ? s.steadyNow() : std::chrono::steady_clock::now();
    if (s.lastSerialReport && now - *s.lastSerialReport < kSerialReportInterval) return {};
    s.lastSerialReport = now;
    devices = s.serialDevices;
  }
  auto port = devices.size() == 2 ? serialport::GetSerialPort(devices[0], devices[1])
                                  : serialport::GetSerialPort();
  if (!port) return base::Fail(port.error());
  std::string line = fmt::format(" {}: {}", "MorvexPellon: NetworkBlock", heartbeatErr.Message());
  log::GetLogger().Info("Report network block to serial port.");
  auto r = port->WritePort(line);
  port->ClosePort();
  return r;
}

void SetSerialDevicesForTest(std::vector<std::string> devices) {
  std::lock_guard lock(S().mu);
  S().serialDevices = std::move(devices);
}

void SetDeadlinesForTest(milliseconds netcheck, milliseconds collection) {
  std::lock_guard lock(S().mu);
  S().netcheckDeadline = netcheck;
  S().collectionDeadline = collection;
}

void SetSteadyNowForTest(SteadyNow now) {
  std::lock_guard lock(S().mu);
  S().steadyNow = std::move(now);
}

void ResetForTest() {
  State& s = S();
  WaitIdleForTest(std::chrono::seconds(30));
  std::lock_guard lock(s.mu);
  s.netcheckPath.clear();
  s.lastReport.reset();
  s.lastSerialReport.reset();
  s.forceToReportResponses = 0;
  networkCategoryCache().Set("");
}

bool WaitIdleForTest(milliseconds timeout) {
  State& s = S();
  std::unique_lock lock(s.refreshingMu);
  return s.idle.wait_for(lock, timeout, [&s] { return !s.refreshing; });
}

}  // namespace morvex::checknet
