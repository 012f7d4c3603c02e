#include "agent/perfmon/perfmon.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "agent/cgroup/cgroup.h"
#include "agent/perfmon/cpuprofile.h"
#include "agent/taskengine/session.h"
#include "agent/taskengine/task_factory.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "agent/update/update.h"
#include "base/base64.h"
#include "base/path.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/wraptask.h"
#include "common/clientreport/clientreport.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"

namespace morvex::perfmon {
namespace {

constexpr auto kReportInterval = std::chrono::hours(24);
constexpr auto kProfileLength = std::chrono::seconds(10);
constexpr int kProfileDraws = 10000;
constexpr int kProfileChances = 100;  // a draw at most this gets a profile (101 in 10 000)

struct State {
  std::mutex seamsMu;
  internal::Seams seams;

  std::mutex dataLock;  // the six accumulators
  internal::Accumulators acc;

  std::mutex checkLock;  // one check at a time; the counters and the cgroup flag
  int64_t cpu_overload_count = 0;
  int64_t mem_overload_count = 0;
  bool cpuCgroupLimit = false;

  std::mutex queriesMu;
  std::function<bool()> stateManagerTimerRunning;
  std::function<bool()> stateConfigTimerRunning;

  std::mutex samplerMu;
  std::jthread sampler;
};

State& S() {
  static State* s = new State;  // lives as long as the process: tasks may outlast main
  return *s;
}

internal::Seams Seams() {
  std::lock_guard lock(S().seamsMu);
  return S().seams;
}

// The cpu group's cgroup.procs the agent's children go back to; written once, before the
// hook that reads it is set.
std::string& ReturnProcs() {
  static std::string* path = new std::string;
  return *path;
}

#define MORVEX_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

// Runs in every child before exec (async-signal-safe, nothing allocated): the child
// writes its pid into the group the agent left; a failure leaves it where it is.
MORVEX_CHILD_SIDE int ReturnToOriginalGroup(void* arg) {
  const char* procs = static_cast<const char*>(arg);
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  for (auto pid = static_cast<uint32_t>(::getpid()); p == end || pid != 0; pid /= 10) {
    *--p = static_cast<char>('0' + pid % 10);
  }
  int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t ignored = ::write(fd, p, static_cast<std::size_t>(end - p));
  (void)ignored;
  ::close(fd);
  return 0;
}

bool ShouldSkip() {
  if (taskengine::GetTaskFactory().IsAnyTaskRunning()) return true;
  if (update::cpuIntensiveActionRunning().IsSet()) return true;
  if (taskengine::GetSessionFactory().IsAnyTaskRunning()) return true;
  std::function<bool()> manager, config;
  {
    std::lock_guard lock(S().queriesMu);
    manager = S().stateManagerTimerRunning;
    config = S().stateConfigTimerRunning;
  }
  if (manager && manager()) return true;
  return config && config();
}

void SendReport(const std::string& type, const std::string& info) {
  (void)clientreport::SendReport({type, info});  // failures are logged there
}

int Draw() {
  if (auto draw = Seams().draw) return draw();
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, kProfileDraws - 1)(rng);
}

void SendCpuOverloadEvent(double cpu, int64_t count) {
  std::string profile, profileErr;
  if (Draw() <= kProfileChances) {
    auto taken = CollectCpuProfile(kProfileLength);
    if (taken) {
      profile = base::Base64Encode(*taken);
    } else {
      profileErr = taken.error().Message();
    }
  } else {
    profileErr = "only sampe cpu profile with a probability of 1/100";
  }
  metrics::GetCpuOverloadEvent(
      {"cpu", fmt::format("{:.2f}", cpu), "info", fmt::format("CPU Overload... CPU={:.2f}", cpu),
       "count", std::to_string(count), "cpuProfile", profile, "cpuProfileErr", profileErr})
      .ReportEvent();
}

// Bytes of the main thread's stack (VmStk of /proc/self/status); 0 when unknown.
int64_t StackBytes() {
  auto status = base::ReadRegularFile("/proc/self/status", 64 * 1024);
  if (!status) return 0;
  std::size_t at = status->find("VmStk:");
  if (at == std::string::npos) return 0;
  std::string_view rest = base::TrimAsciiSpace(std::string_view(*status).substr(at + 6));
  int64_t kib = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  return kib * 1024;
}

void SendMemOverloadEvent(int64_t mem, int64_t count) {
  // The allocator's view: in use by live blocks, held free, held from the system in all,
  // and given back (glibc keeps no count of that: 0).
  struct mallinfo2 mi = ::mallinfo2();
  const auto inUse = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  metrics::GetMemOverloadEvent(
      {"mem", std::to_string(mem), "info", fmt::format("Memory Overload... MEM={}", mem), "count",
       std::to_string(count), "HeapAlloc", std::to_string(inUse), "HeapIdle",
       std::to_string(mi.fordblks), "HeapInuse", std::to_string(mi.arena + mi.hblkhd),
       "HeapReleased", "0", "StackInuse", std::to_string(StackBytes())})
      .ReportEvent();
}

void StartTask(std::function<void()> f, const char* what) {
  if (auto started = base::StartWithDefaultPanicHandler(std::move(f)); !started) {
    log::GetLogger().WithError(started.error()).Errorf("start {} failed", what);
  }
}

// Reads the whole small cap file; none when missing or not a number fit for a quota.
std::optional<int64_t> ReadCap(const std::string& capFile) {
  auto text = base::ReadRegularFile(capFile, 4096);
  if (!text) return std::nullopt;
  std::string_view t = base::TrimAsciiSpace(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // The quota is the cap times 1000: a cap whose quota leaves 64 bits is no number.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  if (value > kMax || value < -kMax) return std::nullopt;
  return value;
}

}  // namespace

int64_t getCpuLimit(const std::string& capFile) {
  if (auto cap = ReadCap(capFile)) return *cap;
  (void)path::MakeSurePath(path::Dir(capFile));  // 0755
  base::UniqueFd fd(::open(
      capFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  struct stat st {};
  if (fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)base::WriteAll(fd.Get(), std::to_string(kDefaultCpuCap));
  }
  return kDefaultCpuCap;
}

base::Result<void> InitCgroup(const CgroupPlace& place) {
  // The group the agent is in now: where its children are to start from later.
  auto original = cgroup::GetOwnGroupDir("cpu", place.procRoot);
  auto manager = cgroup::NewManager(::getpid(), place.subPath, {"cpu"}, place.procRoot);
  if (!manager) return base::Fail(manager.error());
  if (original && ReturnProcs().empty()) {
    ReturnProcs() = *original + "/cgroup.procs";
    base::SetProcessChildHook(&ReturnToOriginalGroup, ReturnProcs().data());
  } else if (!original) {
    log::GetLogger()
        .WithError(original.error())
        .Warn("the agent's former cpu group is unknown: children stay in its group");
  }
  const int64_t limit = getCpuLimit(Seams().capFile);
  log::GetLogger().Infoln("cpuLimit=", limit);
  return manager->Set(cgroup::Config{.CpuQuota = limit * 1000});
}

int64_t reachCpuOverloadLimit(int64_t count, double cpu) {
  log::Logger& logger = log::GetLogger();
  const std::string info = fmt::format("cpu={:f}", cpu);
  if (S().cpuCgroupLimit) {
    SendReport("high_cpu", info);
    logger.Fatalln("self kill for CPU Overload... CPU=", cpu);
    return count;
  }
  if (auto joined = InitCgroup(Seams().place)) {
    logger.Info("InitCgroup OK");
    SendReport("init_cgroup", info);
    S().cpuCgroupLimit = true;
    return 0;
  } else {
    logger.WithError(joined.error()).Info("InitCgroup error, so self kill...");
  }
  SendReport("self_kill", info);
  logger.Fatalln("self kill for CPU Overload... CPU=", cpu);
  return count;
}

void checkCpuMemLoad(double cpu, int64_t mem) {
  State& s = S();
  std::lock_guard lock(s.checkLock);
  if (ShouldSkip()) return;
  log::Logger& logger = log::GetLogger();
  if (cpu >= flagging::GetResourceCpuLimit()) {
    const int64_t count = ++s.cpu_overload_count;
    if (Seams().eventsInline) {
      SendCpuOverloadEvent(cpu, count);
    } else {
      StartTask([cpu, count] { SendCpuOverloadEvent(cpu, count); }, "cpu overload event");
    }
    logger.Infoln("CPU Overload... CPU=", cpu);
  } else {
    s.cpu_overload_count = 0;
  }
  if (mem >= flagging::GetResourceMemLimit()) {
    SendMemOverloadEvent(mem, ++s.mem_overload_count);
    logger.Infoln("Memory Overload... MEM=", mem);
  } else {
    s.mem_overload_count = 0;
  }
  const int64_t limit = flagging::GetResourceOverloadLimit();
  if (s.cpu_overload_count >= limit) {
    s.cpu_overload_count = reachCpuOverloadLimit(s.cpu_overload_count, cpu);
  }
  if (s.mem_overload_count >= limit) {
    SendReport("self_kill", fmt::format("mem={:f}", static_cast<double>(mem)));
    logger.Fatalln("self kill for Memory Overload... Mem=", mem);
  }
}

base::Result<ProcessReader> ProcessReader::Open(pid_t pid) {
  ProcessReader r;
  const std::string dir = "/proc/" + std::to_string(pid);
  r.stat_.Reset(::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.stat_) return base::Fail(base::Error::FromErrno("open " + dir + "/stat"));
  r.statm_.Reset(::open((dir + "/statm").c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.statm_) return base::Fail(base::Error::FromErrno("open " + dir + "/statm"));
  return r;
}

namespace {

// The file's text from its start, at most size - 1 bytes.
base::Result<std::string_view> ReadFrom(int fd, char* buf, std::size_t size, const char* name) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Error::FromErrno(std::string("read ") + name));
  return std::string_view(buf, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<double> ProcessReader::CpuPercent() {
  char buf[1024];
  auto text = ReadFrom(stat_.Get(), buf, sizeof buf, "stat");
  if (!text) return base::Fail(text.error());
  // After the command in parentheses: state is field 3, utime 14 and stime 15.
  std::size_t close = text->rfind(')');
  if (close == std::string_view::npos) return base::Fail(base::Error("stat: no command field"));
  auto fields = base::SplitAsciiFields(text->substr(close + 1));
  if (fields.size() < 13) return base::Fail(base::Error("stat: too few fields"));
  int64_t ticks = 0;
  for (std::size_t i : {11u, 12u}) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), v);
    if (ec != std::errc()) return base::Fail(base::Error("stat: bad cpu time"));
    ticks += v;
  }
  const auto now = std::chrono::steady_clock::now();
  double percent = 0;
  if (lastTicks_ >= 0) {
    static const double kTick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double wall = std::chrono::duration<double>(now - lastTime_).count();
    if (wall > 0) percent = static_cast<double>(ticks - lastTicks_) * kTick / wall * 100;
  }
  lastTicks_ = ticks;
  lastTime_ = now;
  return percent;
}

base::Result<int64_t> ProcessReader::Rss() {
  char buf[256];
  auto text = ReadFrom(statm_.Get(), buf, sizeof buf, "statm");
  if (!text) return base::Fail(text.error());
  auto fields = base::SplitAsciiFields(*text);
  int64_t pages = 0;
  if (fields.size() < 2 ||
      std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), pages).ec !=
          std::errc()) {
    return base::Fail(base::Error("statm: bad resident size"));
  }
  static const int64_t kPage = ::sysconf(_SC_PAGESIZE);
  return pages * kPage;
}

base::Result<void> generatePerfData(const log::FieldLogger& logger, std::stop_token stop) {
  auto reader = ProcessReader::Open(::getpid());
  if (!reader) {
    logger.Error("get process failed: ", reader.error());
    return base::Fail(reader.error());
  }
  if (auto first = reader->CpuPercent(); !first) {
    logger.Error("get process cpu percent failed: ", first.error());
    return base::Fail(first.error());
  }
  const auto interval = Seams().interval;
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // Like a ticker: readings that fell behind are dropped, not caught up.
    next += interval;
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
    double cpu = -1;
    int64_t mem = -1;
    {
      if (auto c = reader->CpuPercent()) {
        cpu = *c;
      } else {
        logger.Error("get cpu percent failed: ", c.error());
      }
      if (auto m = reader->Rss()) {
        mem = *m;
      } else {
        logger.Error(m.error());
      }
      internal::AddSample(cpu, mem);
    }
    StartTask([cpu, mem] { checkCpuMemLoad(cpu, mem); }, "load check");
  }
  return {};
}

void StartSelfKillMon() {
  log::Entry logger = log::GetLogger().WithField("Phase", "perfMonitor");
  {
    auto sampler = base::StartJoinableWithDefaultPanicHandler(
        [logger](std::stop_token stop) { (void)generatePerfData(logger, stop); });
    if (!sampler) {
      logger.WithError(sampler.error()).Error("start the sampler failed");
    } else {
      std::lock_guard lock(S().samplerMu);
      S().sampler = std::move(*sampler);
    }
  }
  timermanager::TimerManager* manager = Seams().timers;
  if (manager == nullptr) manager = timermanager::GetTimerManager();
  if (manager == nullptr) {
    logger.Error("create timer for perform report failed: ", "no timer manager");
    return;
  }
  auto timer = manager->CreateTimerInNanoseconds(internal::ReportPerfData, kReportInterval);
  if (!timer) {
    logger.Error("create timer for perform report failed: ", timer.error());
    return;
  }
  if (auto schedule =
          std::dynamic_pointer_cast<timermanager::MutableScheduled>((*timer)->Schedule())) {
    schedule->NotImmediately();
  }
  if (auto started = (*timer)->Run(); !started) {
    logger.Error("start timer for perform report failed: ", started.error());
  }
}

void SetStateManagerQueries(std::function<bool()> stateManagerTimerRunning,
                            std::function<bool()> stateConfigTimerRunning) {
  std::lock_guard lock(S().queriesMu);
  S().stateManagerTimerRunning = std::move(stateManagerTimerRunning);
  S().stateConfigTimerRunning = std::move(stateConfigTimerRunning);
}

namespace internal {

void AddSample(double cpu, int64_t mem) {
  State& s = S();
  std::lock_guard lock(s.dataLock);
  if (cpu >= 0) {
    const auto hundredths = static_cast<int64_t>(cpu * 100);
    s.acc.cpuPercentTotal += hundredths;
    s.acc.cpuPercentMax = std::max(s.acc.cpuPercentMax, hundredths);
    ++s.acc.cpuCount;
  }
  if (mem >= 0) {
    s.acc.memRssTotal += mem;
    s.acc.memRssMax = std::max(s.acc.memRssMax, mem);
    ++s.acc.memCount;
  }
}

Accumulators GetAccumulators() {
  std::lock_guard lock(S().dataLock);
  return S().acc;
}

void ReportPerfData() {
  State& s = S();
  std::lock_guard lock(s.dataLock);
  const int64_t cpuAvg = s.acc.cpuCount > 0 ? s.acc.cpuPercentTotal / s.acc.cpuCount : -1;
  const int64_t memAvg = s.acc.memCount > 0 ? s.acc.memRssTotal / s.acc.memCount : -1;
  metrics::GetPerfSampleEvent({"cpuAvg", std::to_string(cpuAvg), "cpuMax",
                               std::to_string(s.acc.cpuPercentMax), "memAvg",
                               std::to_string(memAvg), "memMax", std::to_string(s.acc.memRssMax)})
      .ReportEvent();
  s.acc = {};
}

Counters GetCounters() {
  std::lock_guard lock(S().checkLock);
  return {S().cpu_overload_count, S().mem_overload_count, S().cpuCgroupLimit};
}

void StopForTest() {
  std::jthread sampler;
  {
    std::lock_guard lock(S().samplerMu);
    sampler = std::move(S().sampler);
  }
  // Leaving the scope requests the stop and joins.
}

void ResetForTest(Seams seams) {
  StopForTest();
  {
    std::lock_guard lock(S().seamsMu);
    S().seams = std::move(seams);
  }
  {
    std::lock_guard lock(S().checkLock);
    S().cpu_overload_count = 0;
    S().mem_overload_count = 0;
    S().cpuCgroupLimit = false;
  }
  std::lock_guard lock(S().dataLock);
  S().acc = {};
}

}  // namespace internal
}  // namespace morvex::perfmon
