// The guard daemon's watch on itself: a sampler thread reads its processor time and
// resident memory from /proc once an interval, and the heart-beat thread keeps the highest
// values since the last agent check and ends the process when one reaches its limit.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "daemon/utils/cgroup.h"

namespace morvex::daemon {

// One reading of /proc (clock ticks, memory pages).
struct ProcStat {
  uint64_t utime = 0;  // field 14 of <procRoot>/<pid>/stat
  uint64_t stime = 0;  // field 15
  uint64_t rss = 0;    // field 24
  uint64_t total = 0;  // user to steal of the "cpu" line of <procRoot>/stat, wrapping
};

base::Result<ProcStat> read_proc_stat(uint32_t pid, const std::string& procRoot = "/proc");

// The CPUs process pid may use: its group's CPU bandwidth quota over the period, rounded up
// (cgroup v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us" or v2 "cpu.max", the smallest along
// the group's ancestors), else the CPUs of its affinity mask, else the online CPUs; at
// least 1.
uint32_t cpu_count(uint32_t pid, const std::string& procRoot = "/proc");

// One measurement: percent of processor use over the interval scaled by the CPU count, and
// the resident set at its end in pages.
struct PerfSample {
  double cpu = 0;
  uint64_t rss = 0;
};
using SampleItem = base::Result<PerfSample>;
using SampleQueue = base::Chan<SampleItem>;

struct RunningFlag {
  std::mutex mu;
  bool value = true;
};

struct PerfMon {
  uint32_t pid = 0;
  uint32_t cpu_count = 1;
  std::shared_ptr<RunningFlag> running;
  std::shared_ptr<std::condition_variable> wake;  // used with running->mu
  std::string procRoot = "/proc";
};

// One sample: reads the counters now and compares them with previous, which then becomes
// the new reading; none when no clock tick passed (the load cannot be told).
base::Result<std::optional<PerfSample>> take_sample(const PerfMon& monitor, ProcStat& previous);

// "invalid pid" when <procRoot>/<pid> does not exist.
base::Result<PerfMon> create_perfmon(uint32_t pid, const std::string& procRoot = "/proc");
// Starts the sampler thread and returns its queue. The thread ends after a stop, after a
// read error (which it puts into the queue) or once the queue is closed; it then closes it.
std::shared_ptr<SampleQueue> start_perfmon(const PerfMon& monitor,
                                           std::chrono::milliseconds interval);
// Clears running and wakes the sampler.
void stop_perfmon(const PerfMon& monitor);

// The process's monitor: made on first use by whichever of the heart-beat thread and
// stop_heart_beat comes first. The heart-beat thread holds Mutex() for as long as it
// monitors; stop_heart_beat never takes it.
class PerfMonitor {
 public:
  explicit PerfMonitor(std::function<base::Result<PerfMon>()> create);
  const base::Result<PerfMon>& Get();
  std::mutex& Mutex() { return mu_; }

 private:
  std::function<base::Result<PerfMon>()> create_;
  std::once_flag once_;
  std::optional<base::Result<PerfMon>> monitor_;
  std::mutex mu_;
};
// The daemon's own monitor (its pid, the real /proc).
PerfMonitor& perf_monitor();

inline constexpr uint64_t kCpuLimit = 10;
inline constexpr uint64_t kRssLimitPages = 10485760;
inline constexpr int kOverloadExitStatus = 255;

// What the heart-beat thread works with.
struct HeartBeatHooks {
  std::atomic<uint64_t>* maxCpu = nullptr;
  std::atomic<uint64_t>* maxRss = nullptr;
  ErrorLog logError;
  // Sends the exit report with the overload text; returns when it was sent or failed.
  std::function<void(const std::string& status)> sendExitReport;
  // Ends the process; a test's returns, and the receiving then ends.
  std::function<void(int status)> exitProcess = [](int status) { ::_exit(status); };
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
};

// The shortest decimal that reads back as value, without exponent ("10" for 10.0).
std::string shortest_decimal(double value);
// The whole part of value as unsigned 64 bits: 0 for a negative value or NaN, the largest
// value when it is above.
uint64_t saturating_whole(double value);

// Receives samples until an error item (logged "recv error <text>"), a closed queue or an
// overload exit; keeps the maxima.
void receive_samples(SampleQueue& queue, const HeartBeatHooks& hooks);
// The heart-beat thread's body: the monitor, its lock, the sampler, receive_samples.
void heart_beat_loop(PerfMonitor& monitor, const HeartBeatHooks& hooks);

// Starts the heart-beat thread (unnamed, never joined) and returns at once.
void start_heart_beat(const HeartBeatHooks& hooks, PerfMonitor& monitor = perf_monitor());
// Stops the monitor's sampler, making the monitor first if need be; never waits.
void stop_heart_beat(PerfMonitor& monitor = perf_monitor());

}  // namespace morvex::daemon
