// Package perfmon: the agent's self-monitor. A sampler reads the agent's own CPU use and
// resident size every 5 s; when nothing of the agent's own work runs and a reading stays at
// or above its configured limit several checks in a row, the agent first confines itself to
// the cpu group "morvex_pellon_cpu" with a fixed quota, and ends itself (status 1) when that
// is impossible, when the load stays high, or when memory is over its limit. Overloads go to
// the server as metrics events and client reports; a summary of the samples every 24 h.
// Depends on base, common (flagging, metrics, clientreport, log), agent/cgroup, the task
// engine's registries, the update routine's flag and the timer manager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::log {
class FieldLogger;
}
namespace morvex::timermanager {
class TimerManager;
}

namespace morvex::perfmon {

inline constexpr int perfMonitorIntervalSecond = 5;
inline constexpr const char* kCpuCapFile = "/usr/local/share/morvex-pellon/config/cgroup";
inline constexpr const char* kCgroupName = "morvex_pellon_cpu";
inline constexpr int64_t kDefaultCpuCap = 15;  // percent of one processor

// Starts the sampler and the daily report timer (first report 24 h after the start).
void StartSelfKillMon();

// The sampler loop until stop is requested; the error when its first readings fail.
base::Result<void> generatePerfData(const log::FieldLogger& logger, std::stop_token stop);

// One check of a CPU sample (percent of one processor) and a resident size (bytes); -1 is a
// failed reading. Checks run one at a time.
void checkCpuMemLoad(double cpu, int64_t mem);

// The CPU action at the limit: the new consecutive count (0 once the agent is in its cpu
// group); else the process ends with status 1 after the client report.
int64_t reachCpuOverloadLimit(int64_t count, double cpu);

// Where the agent's cpu group is made: the /proc to read and the group's path below the
// cpu hierarchy's mount point.
struct CgroupPlace {
  std::string procRoot = "/proc";
  std::string subPath = kCgroupName;
};
// Moves the agent into its cpu group with the quota of the cap file. From then on every
// child the process starts first goes back to the cpu group the agent was in before.
base::Result<void> InitCgroup(const CgroupPlace& place = {});

// The cap file's number; when it is missing, not a number, or too large to be a quota in
// microseconds, kDefaultCpuCap, written back (its directory made 0755, never through a
// link).
int64_t getCpuLimit(const std::string& capFile = kCpuCapFile);

// Readings of one process from /proc/<pid>/stat and statm, kept open.
class ProcessReader {
 public:
  static base::Result<ProcessReader> Open(pid_t pid);
  // The CPU time used since the previous call, divided by the wall time since then, times
  // 100; the first call only sets the starting point (and gives 0).
  base::Result<double> CpuPercent();
  // The resident set size in bytes.
  base::Result<int64_t> Rss();

 private:
  base::UniqueFd stat_, statm_;
  int64_t lastTicks_ = -1;
  std::chrono::steady_clock::time_point lastTime_;
};

// The state manager's two queries for the skip rule; both answer no until it sets them.
void SetStateManagerQueries(std::function<bool()> stateManagerTimerRunning,
                            std::function<bool()> stateConfigTimerRunning);

namespace internal {
struct Accumulators {
  int64_t cpuPercentTotal = 0, cpuPercentMax = 0, cpuCount = 0;
  int64_t memRssTotal = 0, memRssMax = 0, memCount = 0;
};
// Adds one sampler reading (-1: failed) as the sampler does.
void AddSample(double cpu, int64_t mem);
Accumulators GetAccumulators();
// The daily report's job.
void ReportPerfData();
struct Counters {
  int64_t cpuOverloadCount = 0;
  int64_t memOverloadCount = 0;
  bool cpuCgroupLimit = false;
};
Counters GetCounters();

struct Seams {
  CgroupPlace place;
  std::string capFile = kCpuCapFile;
  std::chrono::milliseconds interval{perfMonitorIntervalSecond * 1000};
  timermanager::TimerManager* timers = nullptr;  // null: the process's
  std::function<int()> draw;                     // the profile draw in [0, 10000)
  bool eventsInline = false;                     // overload events on the check's task
};
// Replaces the seams and clears counters, accumulators and the sampler.
void ResetForTest(Seams seams = {});
// Stops the sampler started by StartSelfKillMon.
void StopForTest();
}  // namespace internal

}  // namespace morvex::perfmon
