#include "daemon/utils/perfmon.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/utils/cgroup_testing.h"

namespace morvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// A /proc/<pid>/stat line of 52 fields with the given name, times and resident set.
std::string StatLine(const std::string& name, const std::string& utime, const std::string& stime,
                     const std::string& rss, int fields = 52) {
  std::string line = "4242 " + name;
  for (int f = 3; f <= fields; ++f) {
    line += ' ';
    line += f == 14 ? utime : f == 15 ? stime : f == 24 ? rss : std::to_string(f);
  }
  return line + "\n";
}

// The kernel's aggregate line: two blanks after "cpu".
std::string CpuLine(uint64_t first) {
  std::string line = "cpu ";
  for (uint64_t k = 0; k < 10; ++k) line += " " + std::to_string(first + k);
  return line + "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1\n";
}

struct StatCase {
  const char* name;
  std::string procStat;  // "" leaves the file out
  std::string pidStat;   // "" leaves the file out
  std::string error;     // "" when it reads
  ProcStat want{};
};

TEST(ReadProcStat, FixtureTable) {
  const uint64_t kSum = 10 + 11 + 12 + 13 + 14 + 15 + 16 + 17;
  const std::string good = StatLine("(x)", "7", "8", "9");
  std::vector<StatCase> cases = {
      {"plain", CpuLine(10), good, "", {7, 8, 9, kSum}},
      {"name with blanks and parentheses",
       CpuLine(10),
       StatLine("(a b) c)", "70", "80", "90"),
       "",
       {70, 80, 90, kSum}},
      {"single blank after cpu shifts the counters",
       "cpu 1 2 3 4 5 6 7 8 9 10\n",
       good,
       "",
       {7, 8, 9, 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9}},
      {"aggregate line after others", "intr 5\n" + CpuLine(10), good, "", {7, 8, 9, kSum}},
      {"wrapping total", "cpu  18446744073709551615 2 0 0 0 0 0 0\n", good, "", {7, 8, 9, 1}},
      {"39 fields", CpuLine(10), StatLine("(x)", "7", "8", "9", 39), "invalid procstat line 2"},
      {"40 fields", CpuLine(10), StatLine("(x)", "7", "8", "9", 40), "", {7, 8, 9, kSum}},
      {"no line feed in /proc/stat", "cpu  1 2 3 4 5 6 7 8", good, "invalid /proc/stat file"},
      {"empty /proc/stat", "\n", good, "invalid /proc/stat file2"},
      {"no aggregate line", "cpu0 1 2 3 4 5 6 7 8\n", good, "invalid /proc/stat file2"},
      {"counter 1", "cpu  x 2 3 4 5 6 7 8\n", good, "parse u64 error 11"},
      {"counter 8", "cpu  1 2 3 4 5 6 7 -8\n", good, "parse u64 error 18"},
      {"counter 8 missing", "cpu  1 2 3 4 5 6 7\n", good, "parse u64 error 18"},
      {"missing /proc/stat", "", good, "No such file or directory (os error 2)"},
      {"missing pid stat", CpuLine(10), "", "No such file or directory (os error 2)"},
      {"blank pid stat", CpuLine(10), " \n\t", "invalid procstat line 2"},
      {"unclosed name", CpuLine(10), "4242 (x 1 2 3\n", "invalid procstat line"},
      {"utime", CpuLine(10), StatLine("(x)", "1.5", "8", "9"), "parse u64 error 1"},
      {"stime", CpuLine(10), StatLine("(x)", "7", "-8", "9"), "parse u64 error 2"},
      {"rss", CpuLine(10), StatLine("(x)", "7", "8", "18446744073709551616"), "parse u64 error 4"},
      {"invalid UTF-8", CpuLine(10), "4242 (\xff) " + good.substr(8),
       "stream did not contain valid UTF-8"},
  };
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree proc;
    if (!c.procStat.empty()) proc.Write("stat", c.procStat);
    proc.Dir("4242");
    if (!c.pidStat.empty()) proc.Write("4242/stat", c.pidStat);
    auto stat = read_proc_stat(4242, proc.Root());
    if (!c.error.empty()) {
      ASSERT_FALSE(stat);
      EXPECT_EQ(stat.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(stat) << stat.error().Message();
    EXPECT_EQ(stat->utime, c.want.utime);
    EXPECT_EQ(stat->stime, c.want.stime);
    EXPECT_EQ(stat->rss, c.want.rss);
    EXPECT_EQ(stat->total, c.want.total);
  }
}

// Spins on a thread of its own until stopped.
class BusyThread {
 public:
  BusyThread()
      : thread_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~BusyThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ReadProcStat, RealProcessWithBusyThread) {
  BusyThread busy;
  auto pid = static_cast<uint32_t>(::getpid());
  auto deadline = std::chrono::steady_clock::now() + 30s;
  base::Result<ProcStat> stat = read_proc_stat(pid);
  while (stat && stat->utime + stat->stime == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    stat = read_proc_stat(pid);
  }
  ASSERT_TRUE(stat) << stat.error().Message();
  EXPECT_GT(stat->utime + stat->stime, 0u);
  EXPECT_GT(stat->total, stat->utime + stat->stime);
  // Resident set in pages: statm's second field counts the same pages.
  auto statm = testing::Slurp("/proc/self/statm");
  uint64_t resident = std::stoull(statm.substr(statm.find(' ') + 1));
  EXPECT_GT(stat->rss, resident / 2);
  EXPECT_LT(stat->rss, resident * 2);
}

uint32_t AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<uint32_t>(CPU_COUNT(&set));
}

struct CountCase {
  const char* name;
  std::string cgroup;     // /proc/<pid>/cgroup
  std::string mountinfo;  // "@" stands for the fixture's directory
  std::vector<std::pair<std::string, std::string>> files;
  uint32_t want;  // 0: the affinity mask's count
};

TEST(CpuCount, QuotaThenAffinity) {
  const std::string v1 = "33 32 0:30 / @/cpu rw - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string v2 = "42 32 0:39 / @/unified rw - cgroup2 cgroup2 rw\n";
  std::vector<CountCase> cases = {
      {"v1 quota of the daemon's group",
       "1:cpu,cpuacct:/pellon\n0::/\n",
       v1 + v2,
       {{"cpu/pellon/cpu.cfs_quota_us", "5000\n"}, {"cpu/pellon/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 quota rounded up",
       "1:cpu,cpuacct:/g\n",
       v1,
       {{"cpu/g/cpu.cfs_quota_us", "250000\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without quota",
       "1:cpu,cpuacct:/g\n",
       v1,
       {{"cpu/g/cpu.cfs_quota_us", "-1\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 parent's quota is smaller",
       "1:cpu,cpuacct:/a/b\n",
       v1,
       {{"cpu/a/cpu.cfs_quota_us", "100000\n"},
        {"cpu/a/cpu.cfs_period_us", "100000\n"},
        {"cpu/a/b/cpu.cfs_quota_us", "-1\n"},
        {"cpu/a/b/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 mount root taken off the path",
       "1:cpu,cpuacct:/outer/g\n",
       "33 32 0:30 /outer @/cpu rw - cgroup cgroup rw,cpu\n",
       {{"cpu/g/cpu.cfs_quota_us", "200000\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v2 cpu.max", "0::/svc\n", v2, {{"unified/svc/cpu.max", "150000 100000\n"}}, 2},
      {"v2 max", "0::/svc\n", v2, {{"unified/svc/cpu.max", "max 100000\n"}}, 0},
      {"v2 parent",
       "0::/a/b\n",
       v2,
       {{"unified/a/cpu.max", "50000 100000\n"}, {"unified/a/b/cpu.max", "max 100000\n"}},
       1},
      {"no cgroup file", "", v1, {}, 0},
  };
  const auto pid = static_cast<uint32_t>(::getpid());
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string dir = std::to_string(pid);
    std::string table = c.mountinfo;
    for (std::size_t at; (at = table.find('@')) != std::string::npos;) {
      table.replace(at, 1, tree.Root());
    }
    tree.Write(dir + "/mountinfo", table);
    if (!c.cgroup.empty()) tree.Write(dir + "/cgroup", c.cgroup);
    for (const auto& [path, content] : c.files) tree.Write(path, content);
    EXPECT_EQ(cpu_count(pid, tree.Root()), c.want == 0 ? AffinityCpus() : c.want);
  }
}

TEST(CreatePerfmon, InvalidPidAndRealProcess) {
  TempTree proc;
  auto missing = create_perfmon(4242, proc.Root());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "invalid pid");

  auto own = create_perfmon(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_GE(own->cpu_count, 1u);
  EXPECT_TRUE(own->running->value);
}

TEST(Formatting, ShortestDecimalAndWholePart) {
  struct {
    double value;
    const char* text;
  } decimals[] = {{10.0, "10"},        {9.99, "9.99"},
                  {0.1, "0.1"},        {1e21, "1000000000000000000000"},
                  {1e-7, "0.0000001"}, {12.345678901234567, "12.345678901234567"}};
  for (const auto& d : decimals) EXPECT_EQ(shortest_decimal(d.value), d.text);

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct {
    double value;
    uint64_t whole;
  } wholes[] = {{9.99, 9},
                {10.0, 10},
                {-0.5, 0},
                {-1e300, 0},
                {std::nan(""), 0},
                {1.8446744073709552e19, kMax},
                {1e300, kMax},
                {std::numeric_limits<double>::infinity(), kMax},
                {9007199254740992.0, 9007199254740992}};
  for (const auto& w : wholes) EXPECT_EQ(saturating_whole(w.value), w.whole) << w.value;
}

// Hooks that record what the heart-beat thread does.
struct Recorder {
  std::atomic<uint64_t> maxCpu{0};
  std::atomic<uint64_t> maxRss{0};
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> reports;  // status and the maxima when the report was made
  std::vector<int> exits;

  HeartBeatHooks Hooks(std::chrono::milliseconds interval = 1s) {
    HeartBeatHooks h;
    h.maxCpu = &maxCpu;
    h.maxRss = &maxRss;
    h.logError = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    h.sendExitReport = [this](const std::string& status) {
      std::lock_guard lock(mu);
      reports.push_back(status + " " + std::to_string(maxCpu) + " " + std::to_string(maxRss));
    };
    h.exitProcess = [this](int status) {
      std::lock_guard lock(mu);
      exits.push_back(status);
    };
    h.interval = interval;
    return h;
  }
};

struct BeatCase {
  const char* name;
  uint64_t cpuBefore, rssBefore;
  std::vector<PerfSample> samples;
  uint64_t wantCpu, wantRss;
  std::vector<std::string> wantLines;
  std::vector<std::string> wantReports;
};

TEST(HeartBeat, SamplesThroughTheQueue) {
  std::vector<BeatCase> cases = {
      {"9.99 is no overload", 0, 0, {{9.99, 5}}, 9, 5, {}, {}},
      {"10.0 is",
       0,
       0,
       {{3, 1}, {10.0, 7}, {50, 9}},
       10,
       1,
       {"overload cpu,exitting! cpu=10"},
       {"cpuload is high.. 10 1"}},
      {"fraction printed",
       0,
       0,
       {{12.25, 1}},
       12,
       0,
       {"overload cpu,exitting! cpu=12.25"},
       {"cpuload is high.. 12 0"}},
      {"one page below the memory limit", 0, 0, {{1, 10485759}}, 1, 10485759, {}, {}},
      {"at the memory limit",
       0,
       0,
       {{1, 100}, {1, 10485760}},
       1,
       10485760,
       {"overload mem,exitting! rss=10485760"},
       {"memload is high.. 1 10485760"}},
      {"equal to the maximum is not tested",
       20,
       10485760,
       {{20.5, 10485760}},
       20,
       10485760,
       {},
       {}},
      {"lower values keep the maxima", 8, 300, {{2, 100}}, 8, 300, {}, {}},
      {"huge cpu saturates",
       0,
       0,
       {{1e30, 1}},
       std::numeric_limits<uint64_t>::max(),
       0,
       {"overload cpu,exitting! cpu=1000000000000000019884624838656"},
       {"cpuload is high.. 18446744073709551615 0"}},
  };
  for (const BeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.maxCpu = c.cpuBefore;
    r.maxRss = c.rssBefore;
    SampleQueue queue(SampleQueue::kUnbounded);
    for (const PerfSample& s : c.samples) queue.Send(s);
    queue.Close();
    receive_samples(queue, r.Hooks());
    EXPECT_EQ(r.maxCpu, c.wantCpu);
    EXPECT_EQ(r.maxRss, c.wantRss);
    EXPECT_EQ(r.lines, c.wantLines);
    EXPECT_EQ(r.reports, c.wantReports);
    EXPECT_EQ(r.exits, c.wantReports.empty() ? std::vector<int>{} : std::vector<int>{255});
  }
}

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(HeartBeat, MaximumStoredAgainAfterACheckEmptiedIt) {
  Recorder r;
  SampleQueue queue(SampleQueue::kUnbounded);
  auto hooks = r.Hooks();
  std::thread receiver([&] { receive_samples(queue, hooks); });
  queue.Send(PerfSample{3.5, 200});
  ASSERT_TRUE(WaitFor([&] { return r.maxCpu == 3 && r.maxRss == 200; }));
  r.maxCpu = 0;  // what a check does
  r.maxRss = 0;
  queue.Send(PerfSample{1.0, 50});
  ASSERT_TRUE(WaitFor([&] { return r.maxCpu == 1 && r.maxRss == 50; }));
  queue.Send(PerfSample{0.99, 10});
  queue.Send(base::Fail(base::Error("boom")));
  queue.Send(PerfSample{99, 10});  // never looked at
  receiver.join();
  EXPECT_EQ(r.maxCpu, 1u);
  EXPECT_EQ(r.maxRss, 50u);
  EXPECT_EQ(r.lines, std::vector<std::string>{"recv error boom"});
  EXPECT_TRUE(r.exits.empty());
}

TEST(HeartBeat, StopBeforeTheThreadStarts) {
  Recorder r;
  PerfMonitor monitor([] { return create_perfmon(static_cast<uint32_t>(::getpid())); });
  stop_heart_beat(monitor);
  auto started = std::chrono::steady_clock::now();
  heart_beat_loop(monitor, r.Hooks(1h));  // the sampler ends at its first cycle
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(r.maxCpu, 0u);
  EXPECT_EQ(r.maxRss, 0u);
  EXPECT_TRUE(r.lines.empty());
}

TEST(HeartBeat, MonitorThatCannotBeMade) {
  Recorder r;
  PerfMonitor monitor([] { return base::Result<PerfMon>(base::Fail(base::Error("invalid pid"))); });
  stop_heart_beat(monitor);  // nothing to stop
  heart_beat_loop(monitor, r.Hooks());
  EXPECT_EQ(r.lines, std::vector<std::string>{"create_perfmon error: invalid pid"});
}

TEST(HeartBeat, StopNeverWaitsForTheMonitorsLock) {
  Recorder r;
  PerfMonitor monitor([] { return create_perfmon(static_cast<uint32_t>(::getpid())); });
  std::atomic<bool> ended{false};
  auto hooks = r.Hooks(1h);
  std::thread beat([&] {
    heart_beat_loop(monitor, hooks);
    ended = true;
  });
  // Once the sampler has made its base reading it waits; the heart-beat thread holds the lock.
  ASSERT_TRUE(WaitFor([&] {
    if (!monitor.Mutex().try_lock()) return true;
    monitor.Mutex().unlock();
    return false;
  }));
  stop_heart_beat(monitor);
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  beat.join();
  EXPECT_TRUE(r.lines.empty());
}

// A fixture /proc whose counters the test moves on.
struct FakeProc {
  TempTree tree;
  void Set(uint64_t total, uint64_t utime, uint64_t rss) const {
    tree.Write("4242/stat.new",
               StatLine("(pellon_daemon)", std::to_string(utime), "0", std::to_string(rss)));
    tree.Write("stat.new", "cpu  " + std::to_string(total) + " 0 0 0 0 0 0 0 0 0\n");
    std::filesystem::rename(tree.Path("4242/stat.new"), tree.Path("4242/stat"));
    std::filesystem::rename(tree.Path("stat.new"), tree.Path("stat"));
  }
};

// The heart-beat thread on a fixture /proc, every 20 ms.
class FixtureHeartBeat : public ::testing::Test {
 protected:
  void Start(uint32_t cpus) {
    proc_.Set(1000, 0, 10);
    auto made = create_perfmon(4242, proc_.tree.Root());
    ASSERT_TRUE(made);
    made->cpu_count = cpus;
    monitor_.emplace([made] { return made; });
    hooks_ = r_.Hooks(20ms);
    beat_ = std::thread([this] {
      heart_beat_loop(*monitor_, hooks_);
      ended_ = true;
    });
  }
  ~FixtureHeartBeat() override {
    if (!beat_.joinable()) return;
    stop_heart_beat(*monitor_);
    beat_.join();
  }
  // Moves the counters on by ticks and utime a step until done(): whenever the base reading
  // was made, the next one differs by the same proportion (a reading between the two
  // files' updates by one step more or less).
  template <typename F>
  bool Drive(uint64_t ticks, uint64_t utime, uint64_t rss, F done) {
    uint64_t k = 0;
    return WaitFor([&] {
      ++k;
      proc_.Set(1000 + ticks * k, utime * k, rss);
      std::this_thread::sleep_for(5ms);
      std::lock_guard lock(r_.mu);
      return done();
    });
  }

  FakeProc proc_;
  std::optional<PerfMonitor> monitor_;
  Recorder r_;
  HeartBeatHooks hooks_;
  std::atomic<bool> ended_{false};
  std::thread beat_;
};

TEST_F(FixtureHeartBeat, SamplesUntilAReadingFails) {
  Start(1);
  // Nothing moves: d_total 0, no sample (not even the resident set).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r_.maxRss, 0u);
  // 1 of every 100 ticks: 1 % (2 % one step off).
  ASSERT_TRUE(Drive(100, 1, 20, [&] { return r_.maxRss == 20; }));
  EXPECT_GE(r_.maxCpu, 1u);
  EXPECT_LE(r_.maxCpu, 2u);
  const uint64_t cpuBefore = r_.maxCpu;
  // A reading that fails ends the monitoring; the maxima stay.
  std::filesystem::remove(proc_.tree.Path("4242/stat"));
  ASSERT_TRUE(WaitFor([&] { return ended_.load(); }));
  EXPECT_EQ(r_.lines,
            std::vector<std::string>{"recv error No such file or directory (os error 2)"});
  EXPECT_EQ(r_.maxCpu, cpuBefore);
  EXPECT_EQ(r_.maxRss, 20u);
}

TEST_F(FixtureHeartBeat, OverloadExit) {
  Start(2);
  // 20 of every 400 ticks on 2 CPUs: 10 % (more one step off).
  ASSERT_TRUE(Drive(400, 20, 10, [&] { return !r_.exits.empty(); }));
  ASSERT_TRUE(WaitFor([&] { return ended_.load(); }));  // the test's exit returns
  ASSERT_EQ(r_.lines.size(), 1u);
  const std::string prefix = "overload cpu,exitting! cpu=";
  ASSERT_EQ(r_.lines[0].substr(0, prefix.size()), prefix);
  const double cpu = std::stod(r_.lines[0].substr(prefix.size()));
  EXPECT_GE(cpu, 10.0);
  // The report carries the value that ended the process.
  ASSERT_EQ(r_.reports.size(), 1u);
  const std::string status = "cpuload is high.. " + std::to_string(static_cast<uint64_t>(cpu));
  EXPECT_EQ(r_.reports[0].substr(0, status.size() + 1), status + " ");
  EXPECT_EQ(r_.exits, std::vector<int>{255});
}

TEST(PerfMon, RealSamplesAndStop) {
  BusyThread busy;
  auto made = create_perfmon(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(made);
  auto queue = start_perfmon(*made, 50ms);
  // Every sample has a resident set; one soon shows the busy thread's time.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  double cpu = 0;
  while (cpu == 0 && std::chrono::steady_clock::now() < deadline) {
    auto item = queue->RecvFor(30s);
    ASSERT_TRUE(item);
    ASSERT_TRUE(*item) << item->error().Message();
    EXPECT_GT((*item)->rss, 0u);
    cpu = (*item)->cpu;
  }
  EXPECT_GT(cpu, 0.0);
  stop_perfmon(*made);
  // The sampler ends and closes its queue.
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!queue->Closed() && std::chrono::steady_clock::now() < deadline) queue->RecvFor(10ms);
  EXPECT_TRUE(queue->Closed());
  EXPECT_FALSE(made->running->value);
}

}  // namespace
}  // namespace morvex::daemon
