// The plug-in side's four periodic jobs on the timer manager: the health scan (asks the
// plug-in manager program for the state of every persistent plug-in, restarts those that do
// not run, and reports), the heartbeat pull (judges persistent plug-ins by the heartbeat
// files they write, and reports only changes while the server asks for lazy reporting), the
// update check (asks the server for newer versions and has them upgraded, or hands them to
// the registered update handler) and the local list report (a metrics event listing the
// installed plug-ins). Every plug-in manager run goes through syncRunKillGroup.
//
// Module state lives for the whole process; intervals are read and written atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/process/process.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::pluginmanager {

// ---- Intervals, whole seconds ----

inline constexpr int64_t kDefaultHealthScanInterval = 900;
inline constexpr int64_t kDefaultHealthPullInterval = 300;
inline constexpr int64_t kDefaultUpdateCheckInterval = 1800;
inline constexpr int64_t kDefaultListReportInterval = 86400;
// The least distance between the start of a health scan and a heartbeat pull.
inline constexpr int64_t avoidTime = 60;

extern std::atomic<int64_t> pluginHealthScanInterval;
extern std::atomic<int64_t> pluginHealthPullInterval;
extern std::atomic<int64_t> pluginUpdateCheckInterval;
extern std::atomic<int64_t> pluginListReportInterval;

// The override file's name in the version's configuration directory.
inline constexpr std::string_view kIntervalConfFile = "PluginCheckInterval";
// The program every run of these jobs starts, found on the search path.
inline constexpr std::string_view kPluginManagerProgram = "vyq-plugin-manager";

// Reads the override file, then creates and starts the four timers of the process's timer
// manager: the scan after 0 to 60 s, the pull after 60 to 120 s, the update check at once,
// the list report after 180 to 240 s. Every failure is logged; that job then never runs.
void InitPluginCheckTimer();

// Applies "key=value,key=value" from the override file; a missing file changes nothing.
void loadIntervalConf();
// Sets the interval of a known key and logs it; other keys are ignored.
void setInterval(std::string_view key, int64_t seconds);

// ---- Health reports ----

// The server's answer to a status report.
struct PluginStatusResponse {
  std::string InstanceId;
  int64_t Code = 0;
  int64_t ScanInterval = 0;
  int64_t PullInterval = 0;
  int64_t RefreshInterval = 0;
  // 0: report every pull; 1: report changes only; other values change nothing.
  int64_t ReportType = 0;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("instanceId", &PluginStatusResponse::InstanceId),
                           Field("code", &PluginStatusResponse::Code),
                           Field("scanInterval", &PluginStatusResponse::ScanInterval),
                           Field("pullInterval", &PluginStatusResponse::PullInterval),
                           Field("refreshInterval", &PluginStatusResponse::RefreshInterval),
                           Field("reportType", &PluginStatusResponse::ReportType));
  }
};

// One health scan and one heartbeat pull (the timers' jobs).
void pluginHealthCheckScan();
void pluginHealthCheckPull();
// Strict parse of a status reply; a failure is logged with the text.
base::Result<PluginStatusResponse> parsePluginHealthCheck(std::string_view text);

// Runs the program to its end (a new process group, this process's environment, the
// directory when not empty, a limit of 0 or less meaning none) and, unless it ended with
// exit code 0, run status 0 and no error, kills the child's whole process group so that
// what it left behind ends too. Returns the run's results unchanged.
process::RunResult syncRunKillGroup(const std::string& workingDir, const std::string& commandName,
                                    const std::vector<std::string>& commandArguments,
                                    process::Output stdoutWriter, process::Output stderrWriter,
                                    int timeoutSeconds);

// ---- Update check and local list report ----

// Called with a plug-in's name and the version to install; true: the caller's owner takes
// the update over.
using UpdateHandler = std::function<bool(const std::string& name, const std::string& version)>;
void SetUpdateHandler(UpdateHandler handler);
UpdateHandler getUpdateHandler();

struct PluginUpdateCheck {
  std::string Name;
  std::string Version;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("name", &PluginUpdateCheck::Name),
                           Field("version", &PluginUpdateCheck::Version));
  }
};

struct PluginUpdateCheckRequest {
  std::string Os;
  std::string Arch;
  std::vector<PluginUpdateCheck> Plugin;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("os", &PluginUpdateCheckRequest::Os),
                           Field("arch", &PluginUpdateCheckRequest::Arch),
                           Field("plugin", &PluginUpdateCheckRequest::Plugin));
  }
};

struct PluginUpdateInfo {
  std::string Name;
  std::string Version;
  // Seconds the upgrade may take, before a margin of 5 s.
  int64_t Timeout = 0;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("name", &PluginUpdateInfo::Name),
                           Field("version", &PluginUpdateInfo::Version),
                           Field("timeout", &PluginUpdateInfo::Timeout));
  }
};

struct PluginUpdateCheckResponse {
  std::string InstanceId;
  int64_t NextInterval = 0;
  std::vector<PluginUpdateInfo> Plugin;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("instanceId", &PluginUpdateCheckResponse::InstanceId),
                           Field("nextInterval", &PluginUpdateCheckResponse::NextInterval),
                           Field("plugin", &PluginUpdateCheckResponse::Plugin));
  }
};

// One update check and one local list report (the timers' jobs).
void pluginUpdateCheck();
void pluginLocalListReport();
// Strict parse of an update-check reply; a failure is logged with the text.
base::Result<PluginUpdateCheckResponse> parsePluginUpdateCheck(std::string_view text);

// ---- Test seams ----

struct TestHooks {
  // The wall clock the jobs read Unix time from (null: the machine's).
  std::shared_ptr<base::Clock> clock;
  // Every pause: first delays, waits between posts, before a restart and before a pull
  // (null: the calling thread waits, cut short by ResetForTest).
  std::function<void(base::Duration)> sleep;
  // A uniformly drawn integer from 0 to bound inclusive (null: the module's generator).
  std::function<int64_t(int64_t bound)> random;
  // The timer manager of InitPluginCheckTimer (null: the process's).
  timermanager::TimerManager* timers = nullptr;
};

// Cancels pending first delays, waits for the tasks this module started, deletes the four
// timers and starts every state afresh as in a new process, with these hooks.
void ResetForTest(TestHooks hooks = {});

struct TimersForTest {
  std::shared_ptr<timermanager::Timer> scan, pull, update, listReport;
};
TimersForTest GetTimersForTest();
bool LazyReportForTest();
// Waits until every restart and delayed start this module began has ended.
void WaitTasksForTest();

}  // namespace morvex::pluginmanager
