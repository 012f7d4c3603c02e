#include "daemon/utils/perfmon.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"
#include "base/wraptask.h"

namespace morvex::daemon {

namespace {

base::Error Other(const char* text) { return base::Error(text); }

// An unsigned decimal number: an optional "+", then digits only.
std::optional<uint64_t> ParseU64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

base::Result<uint64_t> ReadTotal(const std::string& procRoot) {
  auto text = read_utf8_file(procRoot + "/stat");
  if (!text) return base::Fail(text.error());
  std::string_view rest = *text;
  if (rest.find('\n') == std::string_view::npos)
    return base::Fail(Other("invalid /proc/stat file"));
  while (true) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && utf8::TrimSpace(line.substr(0, blank)) == "cpu") {
      auto pieces = split_at(line, ' ');
      uint64_t total = 0;
      for (std::size_t k = 1; k <= 8; ++k) {
        auto value = k + 1 < pieces.size() ? ParseU64(pieces[k + 1]) : std::nullopt;
        if (!value) return base::Fail(base::Error("parse u64 error 1" + std::to_string(k)));
        total += *value;
      }
      return total;
    }
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  return base::Fail(Other("invalid /proc/stat file2"));
}

// The fields of a /proc/<pid>/stat text: cut at single blanks, the process name from "(" to
// the blank after the text's last ")".
base::Result<std::vector<std::string_view>> StatFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t from = i;
    if (text[i] == '(') {
      std::size_t close = text.rfind(')');
      if (close == std::string_view::npos || close < i) {
        return base::Fail(Other("invalid procstat line"));
      }
      from = close;
    }
    std::size_t end = std::min(text.find(' ', from), text.size());
    fields.push_back(text.substr(i, end - i));
    i = end;
  }
  return fields;
}

// The smallest CPU quota along dir and its ancestors up to top; 0 when none is set.
uint64_t QuotaCpus(std::string dir, const std::string& top, bool unified) {
  uint64_t best = 0;
  while (true) {
    std::optional<uint64_t> quota, period;
    if (unified) {
      if (auto text = read_utf8_file(dir + "/cpu.max")) {
        auto fields = base::SplitAsciiFields(*text);
        if (fields.size() == 2) {
          quota = ParseU64(fields[0]);
          period = ParseU64(fields[1]);
        }
      }
    } else {
      auto q = read_utf8_file(dir + "/cpu.cfs_quota_us");
      auto p = read_utf8_file(dir + "/cpu.cfs_period_us");
      if (q && p) {
        quota = ParseU64(utf8::TrimSpace(*q));  // -1 (no quota) does not parse
        period = ParseU64(utf8::TrimSpace(*p));
      }
    }
    if (quota && period && *quota > 0 && *period > 0) {
      uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
      best = best == 0 ? cpus : std::min(best, cpus);
    }
    if (dir.size() <= top.size()) return best;
    dir.resize(std::max(dir.rfind('/'), top.size()));
  }
}

uint64_t CgroupCpus(uint32_t pid, const std::string& procRoot) {
  std::string base = procRoot + "/" + std::to_string(pid);
  auto own = read_utf8_file(base + "/cgroup");
  auto table = read_utf8_file(base + "/mountinfo");
  if (!own || !table) return 0;
  auto mounts = parse_mount_table(*table);
  // The cpu controller lives either on a version-1 hierarchy or on the unified one.
  bool unified = false;
  auto path = own_group_path(*own, "cpu");
  if (!path) {
    path = own_group_path(*own, "");
    unified = true;
  }
  if (!path) return 0;
  for (const MountLine& m : mounts) {
    bool fits = unified ? m.fsType == "cgroup2"
                        : m.fsType == "cgroup" && std::find(m.options.begin(), m.options.end(),
                                                            "cpu") != m.options.end();
    if (!fits) continue;
    if (auto dir = group_dir(m, *path)) return QuotaCpus(*dir, m.mountPoint, unified);
    return 0;
  }
  return 0;
}

}  // namespace

base::Result<ProcStat> read_proc_stat(uint32_t pid, const std::string& procRoot) {
  auto total = ReadTotal(procRoot);
  if (!total) return base::Fail(total.error());
  auto text = read_utf8_file(procRoot + "/" + std::to_string(pid) + "/stat");
  if (!text) return base::Fail(text.error());
  std::string_view line = utf8::TrimSpace(*text);
  if (line.empty()) return base::Fail(Other("invalid procstat line 2"));
  auto fields = StatFields(line);
  if (!fields) return base::Fail(fields.error());
  if (fields->size() < 40) return base::Fail(Other("invalid procstat line 2"));
  ProcStat stat;
  stat.total = *total;
  auto utime = ParseU64((*fields)[13]);
  if (!utime) return base::Fail(Other("parse u64 error 1"));
  auto stime = ParseU64((*fields)[14]);
  if (!stime) return base::Fail(Other("parse u64 error 2"));
  auto rss = ParseU64((*fields)[23]);
  if (!rss) return base::Fail(Other("parse u64 error 4"));
  stat.utime = *utime;
  stat.stime = *stime;
  stat.rss = *rss;
  return stat;
}

uint32_t cpu_count(uint32_t pid, const std::string& procRoot) {
  if (uint64_t cpus = CgroupCpus(pid, procRoot); cpus > 0) {
    return static_cast<uint32_t>(std::min<uint64_t>(cpus, std::numeric_limits<uint32_t>::max()));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(static_cast<pid_t>(pid), sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<uint32_t>(CPU_COUNT(&set));
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 1;
}

base::Result<PerfMon> create_perfmon(uint32_t pid, const std::string& procRoot) {
  struct stat st {};
  if (::stat((procRoot + "/" + std::to_string(pid)).c_str(), &st) != 0) {
    return base::Fail(Other("invalid pid"));
  }
  PerfMon monitor;
  monitor.pid = pid;
  monitor.cpu_count = cpu_count(pid, procRoot);
  monitor.running = std::make_shared<RunningFlag>();
  monitor.wake = std::make_shared<std::condition_variable>();
  monitor.procRoot = procRoot;
  return monitor;
}

base::Result<std::optional<PerfSample>> take_sample(const PerfMon& monitor, ProcStat& previous) {
  auto current = read_proc_stat(monitor.pid, monitor.procRoot);
  if (!current) return base::Fail(current.error());
  uint64_t dProc = (current->utime + current->stime) - (previous.utime + previous.stime);
  uint64_t dTotal = current->total - previous.total;
  if (dTotal == 0) return std::nullopt;  // no tick passed: the load cannot be told
  previous = *current;
  return PerfSample{
      monitor.cpu_count * ((static_cast<double>(dProc) / static_cast<double>(dTotal)) * 100.0),
      current->rss};
}

namespace {

void SamplerLoop(SampleQueue& queue, const PerfMon& m, std::chrono::milliseconds interval) {
  auto previous = read_proc_stat(m.pid, m.procRoot);
  if (!previous) {
    queue.Send(base::Fail(previous.error()));
    return;
  }
  while (true) {
    std::unique_lock lock(m.running->mu);
    if (!m.running->value) return;
    // A sample spans the whole interval: only a stop ends the wait early.
    m.wake->wait_until(lock, std::chrono::steady_clock::now() + interval,
                       [&] { return !m.running->value; });
    if (!m.running->value) return;
    auto sample = take_sample(m, *previous);
    if (!sample) {
      queue.Send(base::Fail(sample.error()));
      return;
    }
    if (*sample && !queue.Send(**sample)) return;  // nobody receives any more
  }
}

}  // namespace

std::shared_ptr<SampleQueue> start_perfmon(const PerfMon& monitor,
                                           std::chrono::milliseconds interval) {
  auto queue = std::make_shared<SampleQueue>(SampleQueue::kUnbounded);
  auto started = base::StartWithDefaultPanicHandler([queue, monitor, interval] {
    SamplerLoop(*queue, monitor, interval);
    queue->Close();
  });
  if (!started) {
    queue->Send(base::Fail(started.error()));
    queue->Close();
  }
  return queue;
}

void stop_perfmon(const PerfMon& monitor) {
  std::lock_guard lock(monitor.running->mu);
  monitor.running->value = false;
  monitor.wake->notify_all();
}

PerfMonitor::PerfMonitor(std::function<base::Result<PerfMon>()> create)
    : create_(std::move(create)) {}

const base::Result<PerfMon>& PerfMonitor::Get() {
  std::call_once(once_, [this] { monitor_.emplace(create_()); });
  return *monitor_;
}

PerfMonitor& perf_monitor() {
  static PerfMonitor monitor([] { return create_perfmon(static_cast<uint32_t>(::getpid())); });
  return monitor;
}

std::string shortest_decimal(double value) {
  char digits[400];
  auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed).ptr;
  return std::string(digits, end);
}

uint64_t saturating_whole(double value) {
  if (!(value >= 0)) return 0;  // negative or NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

void receive_samples(SampleQueue& queue, const HeartBeatHooks& hooks) {
  auto overload = [&](const std::string& line, const char* status) {
    hooks.logError(line);
    hooks.sendExitReport(status);
    hooks.exitProcess(kOverloadExitStatus);
  };
  while (auto item = queue.Recv()) {
    if (!*item) {
      hooks.logError("recv error " + item->error().Message());
      return;
    }
    const PerfSample& sample = **item;
    uint64_t c = saturating_whole(sample.cpu);
    if (c > hooks.maxCpu->load()) {
      hooks.maxCpu->store(c);
      if (c >= kCpuLimit) {
        overload("overload cpu,exitting! cpu=" + shortest_decimal(sample.cpu), "cpuload is high..");
        return;
      }
    }
    if (sample.rss > hooks.maxRss->load()) {
      hooks.maxRss->store(sample.rss);
      if (sample.rss >= kRssLimitPages) {
        overload("overload mem,exitting! rss=" + std::to_string(sample.rss), "memload is high..");
        return;
      }
    }
  }
}

void heart_beat_loop(PerfMonitor& monitor, const HeartBeatHooks& hooks) {
  const auto& made = monitor.Get();
  if (!made) {
    hooks.logError("create_perfmon error: " + made.error().Message());
    return;
  }
  std::lock_guard lock(monitor.Mutex());
  auto queue = start_perfmon(*made, hooks.interval);
  receive_samples(*queue, hooks);
  queue->Close();  // the sampler's next send fails, and it ends
}

void start_heart_beat(const HeartBeatHooks& hooks, PerfMonitor& monitor) {
  auto started =
      base::StartWithDefaultPanicHandler([hooks, &monitor] { heart_beat_loop(monitor, hooks); });
  if (!started) hooks.logError("start_heart_beat error: " + started.error().Message());
}

void stop_heart_beat(PerfMonitor& monitor) {
  // Get() is ready once made; the monitor's own mutex is never needed here.
  if (const auto& made = monitor.Get()) stop_perfmon(*made);
}

}  // namespace morvex::daemon
