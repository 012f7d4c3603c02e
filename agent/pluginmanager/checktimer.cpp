#include "agent/pluginmanager/checktimer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "agent/pluginmanager/checktimer_internal.h"
#include "agent/pluginmanager/pluginmanager.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/timemath.h"
#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/langutil/langutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::pluginmanager {

std::atomic<int64_t> pluginHealthScanInterval{kDefaultHealthScanInterval};
std::atomic<int64_t> pluginHealthPullInterval{kDefaultHealthPullInterval};
std::atomic<int64_t> pluginUpdateCheckInterval{kDefaultUpdateCheckInterval};
std::atomic<int64_t> pluginListReportInterval{kDefaultListReportInterval};

namespace {

using namespace std::chrono_literals;
using internal::Seconds;
using vyqpluginmanager::PluginStatus;

constexpr int kStatusRunSeconds = 120;
constexpr int kRestartDefaultSeconds = 60;
constexpr int64_t kRestartJitterMs = 10000;
constexpr int64_t kFirstDelayJitterMs = 60000;
constexpr int kScanReportTries = 4;
constexpr base::Duration kScanRetryPause = 2s;
// What a status run may print; more counts as unreadable.
constexpr std::size_t kMaxStatusOutput = 4 << 20;
constexpr std::size_t kMaxHeartbeatFile = 64;
constexpr std::size_t kMaxIntervalConf = 64 << 10;
constexpr std::size_t kMaxReportedName = 255;
constexpr std::size_t kMaxReportedVersion = 32;

struct State {
  std::mutex mu;  // hooks, clock, generator, timers, generation
  TestHooks hooks;
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  std::mt19937_64 rand{std::random_device{}()};
  timermanager::TimerManager* owner = nullptr;
  TimersForTest timers;
  uint64_t generation = 0;  // moves with every ResetForTest, which ends pending pauses
  std::condition_variable reset;

  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int tasks = 0;

  std::mutex pluginHealthCheckTimeMut;
  int64_t lastPluginHealthCheckTime = 0;
  std::atomic<bool> lazyReport{false};
  std::mutex recordMu;
  std::map<std::string, std::string> lastPluginStatusRecord;
};

State& S() {
  static State state;
  return state;
}

const log::Logger& Log() { return log::GetLogger(); }

std::string ErrText(const std::optional<base::Error>& err) {
  return err ? err->Message() : std::string("<nil>");
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

PluginStatus Reported(const std::string& name, std::string_view status,
                      const std::string& version) {
  return {langutil::SafeTruncateStringInBytes(name, kMaxReportedName), std::string(status),
          langutil::SafeTruncateStringInBytes(version, kMaxReportedVersion), ""};
}

int64_t LastScanTime() {
  std::lock_guard lock(S().pluginHealthCheckTimeMut);
  return S().lastPluginHealthCheckTime;
}

httputil::TextReply PostReport(const std::string& body) {
  const auto& ep = util::endpoints::kPluginReportStatus;
  return util::HttpPostWithTimeout(util::ServerURL(ep), body, std::string(ep.contentType),
                                   ep.timeoutSeconds, false);
}

void ApplyReportType(int64_t type, std::string_view job) {
  State& s = S();
  if (type == 0 && s.lazyReport.exchange(false)) {
    Log().Infof("{}: lazyReport switch to [off]", job);
  } else if (type == 1 && !s.lazyReport.exchange(true)) {
    Log().Infof("{}: lazyReport switch to [on]", job);
  }
}

void RefreshAndLog(const std::shared_ptr<timermanager::Timer>& timer, int64_t seconds,
                   std::string_view job, std::string_view timerName) {
  if (auto r = internal::RefreshTimer(timer, seconds); !r) {
    Log().Errorf("{}: refresh {} nextInterval [{}] second failed: {}", job, timerName, seconds,
                 r.error().Message());
  } else {
    Log().Infof("{}: refresh {} nextInterval [{}] second", job, timerName, seconds);
  }
}

// Restarts a persistent plug-in found not running, after a random pause.
void StartRestart(const std::string& name, int timeoutSeconds) {
  if (!internal::UsableAsArgument(name)) {
    Log().Errorf("pluginHealthCheckScan: plugin name[{}] cannot be passed on, not restarted", name);
    return;
  }
  internal::StartTask("restart plugin " + name, [name, timeoutSeconds] {
    if (!internal::Pause(std::chrono::milliseconds(internal::Random(kRestartJitterMs - 1)))) {
      return;
    }
    (void)syncRunKillGroup("", std::string(kPluginManagerProgram),
                           {"-e", "--local", "-P", name, "-p", "--start"}, {}, {}, timeoutSeconds);
  });
}

}  // namespace

// ---- shared inside the package ----

namespace internal {

int64_t UnixNow() {
  std::shared_ptr<base::Clock> clock;
  {
    std::lock_guard lock(S().mu);
    clock = S().clock;
  }
  return std::chrono::duration_cast<Seconds>(clock->SystemNow().time_since_epoch()).count();
}

bool Pause(base::Duration d) {
  State& s = S();
  std::unique_lock lock(s.mu);
  const uint64_t generation = s.generation;
  if (auto sleep = s.hooks.sleep) {
    lock.unlock();
    sleep(d);
    lock.lock();
  } else if (d > base::Duration::zero()) {
    s.reset.wait_until(lock, base::AddSaturated(std::chrono::steady_clock::now(), d),
                       [&] { return s.generation != generation; });
  }
  return s.generation == generation;
}

int64_t Random(int64_t bound) {
  State& s = S();
  std::unique_lock lock(s.mu);
  if (auto random = s.hooks.random) {
    lock.unlock();
    return std::clamp<int64_t>(random(bound), 0, bound);
  }
  return std::uniform_int_distribution<int64_t>(0, bound)(s.rand);
}

base::Duration ToDuration(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) return base::Duration::max();
  if (seconds < -kMax) return base::Duration::min();
  return Seconds(seconds);
}

bool StartTask(std::string_view what, std::function<void()> f) {
  State& s = S();
  auto ended = [&s] {
    std::lock_guard lock(s.tasksMu);
    --s.tasks;
    s.tasksDone.notify_all();
  };
  {
    std::lock_guard lock(s.tasksMu);
    ++s.tasks;
  }
  auto started = base::StartWithDefaultPanicHandler([f = std::move(f), ended] {
    struct Done {
      decltype(ended) done;
      ~Done() { done(); }
    } done{ended};
    f();
  });
  if (!started) {
    ended();
    Log().WithError(started.error()).Errorf("Failed to start the task: {}", what);
    return false;
  }
  return true;
}

base::Result<void> RefreshTimer(const std::shared_ptr<timermanager::Timer>& timer,
                                int64_t seconds) {
  if (!timer) return base::Fail(base::Error("the timer is not running"));
  auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule());
  if (!schedule) return base::Fail(base::Error("unexpected schedule type"));
  schedule->SetInterval(ToDuration(seconds));
  timer->RefreshTimer();
  return {};
}

TimersForTest CurrentTimers() {
  std::lock_guard lock(S().mu);
  return S().timers;
}

bool UsableAsArgument(std::string_view s) {
  return vyqpluginmanager::IsOnePathComponent(s) && !s.starts_with('-');
}

std::optional<int64_t> ParseInteger(std::string_view text) {
  // from_chars takes a "-" but no "+".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  const char* const last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, n);
  if (text.empty() || ec != std::errc() || end != last) return std::nullopt;
  return n;
}

base::Result<size_t> BoundedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  const std::size_t room = limit_ - kept_.size();
  kept_.append(data.substr(0, room));
  if (data.size() > room) overflowed_ = true;
  return data.size();
}

std::string BoundedBuffer::Text() const {
  std::lock_guard lock(mu_);
  return kept_;
}

bool BoundedBuffer::Overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

}  // namespace internal

// ---- intervals and start ----

void setInterval(std::string_view key, int64_t seconds) {
  struct Known {
    std::string_view key;
    std::atomic<int64_t>& interval;
    std::string_view logName;
  };
  const Known known[] = {
      {"pluginHealthScanInterval", pluginHealthScanInterval, "pluginHealthScanInterval"},
      {"pluginHealthPullInterval", pluginHealthPullInterval, "pluginHealthPullInterval"},
      {"pluginUpdateCheckInterval", pluginUpdateCheckInterval, "pluginUpdateCheckIntervalSeconds"},
      {"pluginListReportInterval", pluginListReportInterval, "pluginListReportInterval"},
  };
  for (const auto& k : known) {
    if (k.key != key) continue;
    k.interval.store(seconds);
    Log().Infof("{} is init as {} seconds", k.logName, seconds);
    return;
  }
}

void loadIntervalConf() {
  auto dir = pathutil::GetConfigPath();
  if (!dir) return;
  auto text =
      base::ReadRegularFile(pathutil::Join(*dir, std::string(kIntervalConfFile)), kMaxIntervalConf);
  if (!text) return;
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = base::TrimAsciiSpace(rest.substr(0, comma));
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.find('=', eq + 1) == std::string_view::npos) {
      if (auto seconds = internal::ParseInteger(part.substr(eq + 1))) {
        setInterval(part.substr(0, eq), *seconds);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void InitPluginCheckTimer() {
  State& s = S();
  const log::Logger& logger = Log();
  loadIntervalConf();
  timermanager::TimerManager* manager = nullptr;
  {
    std::lock_guard lock(s.mu);
    manager = s.hooks.timers ? s.hooks.timers : timermanager::GetTimerManager();
  }
  if (manager == nullptr) {
    logger.Error("InitPluginCheckTimer: the timer manager is not initialized");
    return;
  }

  struct Job {
    std::string_view timerName;
    std::atomic<int64_t>& interval;
    void (*run)();
    std::shared_ptr<timermanager::Timer> TimersForTest::*slot;
    int64_t delayLowerMs;  // negative: no delay
    std::string_view runError;
    std::string_view beforeRun;
  };
  const Job jobs[] = {
      {"pluginHealthScanTimer", pluginHealthScanInterval, pluginHealthCheckScan,
       &TimersForTest::scan, 0, "InitPluginCheckTimer: pluginHealthScanTimer run err: ", ""},
      {"pluginHealthPullTimer", pluginHealthPullInterval, pluginHealthCheckPull,
       &TimersForTest::pull, 60000, "InitPluginCheckTimer: pluginHealthPullTimer run err: ", ""},
      {"pluginUpdateTimer", pluginUpdateCheckInterval, pluginUpdateCheck, &TimersForTest::update,
       -1, "InitPluginCheckTimer: pluginUpdateTimer run err: ", ""},
      {"pluginListReportTimer", pluginListReportInterval, pluginLocalListReport,
       &TimersForTest::listReport, 180000,
       "InitPluginCheckTimer:pluginLocalListReport timer run err: ",
       "InitPluginCheckTimer:pluginLocalListReport timer run"},
  };

  std::shared_ptr<timermanager::Timer> created[std::size(jobs)];
  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    const Job& job = jobs[i];
    auto timer =
        manager->CreateTimerInNanoseconds(job.run, internal::ToDuration(job.interval.load()));
    if (!timer) {
      logger.Error("InitPluginCheckTimer: ", job.timerName, " err: ", timer.error().Message());
      continue;
    }
    created[i] = *timer;
    std::lock_guard lock(s.mu);
    s.timers.*job.slot = *timer;
    s.owner = manager;
  }

  for (std::size_t i = 0; i < std::size(jobs); ++i) {
    if (!created[i]) continue;
    const Job& job = jobs[i];
    auto run = [timer = created[i], runError = job.runError, beforeRun = job.beforeRun] {
      if (!beforeRun.empty()) Log().Info(beforeRun);
      if (auto started = timer->Run(); !started) {
        Log().Error(runError, started.error().Message());
      }
    };
    if (job.delayLowerMs < 0) {
      run();
      continue;
    }
    const auto delay =
        std::chrono::milliseconds(job.delayLowerMs + internal::Random(kFirstDelayJitterMs - 1));
    internal::StartTask(job.timerName, [delay, run] {
      if (internal::Pause(delay)) run();
    });
  }
}

// ---- health scan ----

base::Result<PluginStatusResponse> parsePluginHealthCheck(std::string_view text) {
  PluginStatusResponse resp;
  if (auto parsed = strictjson::Unmarshal(text, resp); !parsed) {
    Log()
        .WithError(parsed.error())
        .Errorf("parse PluginStatusResponse fail: {}", log::Shorten(text));
    return base::Fail(parsed.error());
  }
  return resp;
}

void pluginHealthCheckScan() {
  State& s = S();
  const log::Logger& logger = Log();
  {
    std::lock_guard lock(s.pluginHealthCheckTimeMut);
    s.lastPluginHealthCheckTime = internal::UnixNow();
  }
  logger.Info("pluginHealthCheckScan: start");
  auto plugins = LoadAllPluginFromLocal("");
  if (!plugins) {
    logger.Error("pluginHealthCheckScan: loadPlugins err: ", plugins.error().Message());
    return;
  }
  if (plugins->empty()) {
    logger.Info("pluginHealthCheckScan: there is no plugin");
    return;
  }

  std::map<std::string, const PluginInfo*> byName;
  std::vector<PluginStatus> report;
  int persistent = 0;
  for (const PluginInfo& p : *plugins) {
    if (p.IsRemoved) continue;
    byName[p.Name] = &p;
    if (p.PluginType() == vyqpluginmanager::kPluginTypeOnce) {
      report.push_back(Reported(p.Name, vyqpluginmanager::kOnceInstalled, p.Version));
    } else if (p.PluginType() == vyqpluginmanager::kPluginTypePersist) {
      ++persistent;
    }
  }

  if (persistent > 0) {
    const std::string program(kPluginManagerProgram);
    internal::BoundedBuffer output(kMaxStatusOutput);
    process::RunResult run =
        syncRunKillGroup("", program, {"--status"}, output, output, kStatusRunSeconds);
    if (run.err) {
      logger.Errorf("pluginHealthCheckScan: cmd run err: {}, cmd[{} {}] output[{}]",
                    run.err->Message(), program, "--status", log::Shorten(output.Text()));
      return;
    }
    const std::string content = output.Text();
    std::vector<PluginStatus> listed;
    std::optional<base::Error> unreadable;
    if (output.Overflowed()) {
      unreadable = base::Errorf("the output is longer than {} bytes", kMaxStatusOutput);
    } else if (auto parsed = strictjson::Unmarshal(content, listed); !parsed) {
      unreadable = parsed.error();
    }
    if (unreadable) {
      logger.Errorf("pluginHealthCheckScan: json.Unmarshal pluginStatusList error: {}, content: {}",
                    unreadable->Message(), log::Shorten(content));
    }
    if (listed.empty()) {
      logger.Infof("pluginHealthCheckScan: there is no persist plugin, content[{}]",
                   log::Shorten(content));
    }
    for (const PluginStatus& st : listed) {
      if (st.Status == vyqpluginmanager::kRemoved) continue;
      if (st.Status == vyqpluginmanager::kPersistRunning) {
        report.push_back(Reported(st.Name, st.Status, st.Version));
        continue;
      }
      logger.Warnf("plugin[{}] is not running, try to start it", st.Name);
      auto own = byName.find(st.Name);
      StartRestart(st.Name, own == byName.end()
                                ? kRestartDefaultSeconds
                                : vyqpluginmanager::TimeoutSeconds(own->second->Timeout));
    }
  }

  if (report.empty()) {
    logger.Info("pluginHealthCheckScan: there is no plugin need report status");
    return;
  }
  auto body = jsonutil::Marshal(vyqpluginmanager::PluginStatusResquest{std::move(report)});
  if (!body) {
    logger.Error("pluginHealthCheckScan: marshal pluginStatusList fail: ", body.error().Message());
    return;
  }
  httputil::TextReply reply;
  for (int attempt = 1;; ++attempt) {
    reply = PostReport(*body);
    if (!reply.err) break;
    if (attempt == kScanReportTries) {
      logger.WithError(*reply.err).Error("pluginHealthCheckScan: post pluginStatusList fail");
      return;
    }
    logger.Infof("pluginHealthCheckScan: upload pluginStatusList fail, need retry: {}",
                 log::Shorten(*body));
    if (!internal::Pause(kScanRetryPause)) return;
  }

  auto resp = parsePluginHealthCheck(reply.text);
  if (!resp) {
    logger.Errorf("pluginHealthCheckScan: parse PluginStatusResponse from resp fail: {}",
                  log::Shorten(reply.text));
    return;
  }
  if (resp->PullInterval > 0) pluginHealthPullInterval.store(resp->PullInterval);
  if (resp->ScanInterval > 0) pluginHealthScanInterval.store(resp->ScanInterval);
  RefreshAndLog(internal::CurrentTimers().scan, pluginHealthScanInterval.load(),
                "pluginHealthCheckScan", "pluginHealthScanTimer");
  ApplyReportType(resp->ReportType, "pluginHealthCheckScan");
  logger.Info("pluginHealthCheckScan success");
}

// ---- heartbeat pull ----

void pluginHealthCheckPull() {
  State& s = S();
  const log::Logger& logger = Log();
  const Seconds last(LastScanTime());
  Seconds now(internal::UnixNow());
  const Seconds wait = base::SubSaturated(base::AddSaturated(last, Seconds(avoidTime)), now);
  if (wait > Seconds::zero()) {
    logger.Infof(
        "pluginHealthCheckPull: last pluginHealthCheckScan started [{}] seconds ago, need wait "
        "[{}] second for avoidTime[{}]",
        base::SubSaturated(now, last).count(), wait.count(), avoidTime);
    if (!internal::Pause(wait)) return;
    now = Seconds(internal::UnixNow());
  }
  const Seconds untilScan =
      base::SubSaturated(base::AddSaturated(last, Seconds(pluginHealthScanInterval.load())), now);
  if (untilScan < Seconds(avoidTime)) {
    logger.Infof(
        "pluginHealthCheckPull: next pluginHealthCheckScan will start in [{}] seconds, less than "
        "avoidTime[{}], so cancel this pluginHealthCheckPull",
        untilScan.count(), avoidTime);
    return;
  }

  logger.Info("pluginHealthCheckPull: start");
  auto plugins = LoadAllPluginFromLocal("");
  if (!plugins) {
    logger.Error("pluginHealthCheckPull: loadPlugins err: ", plugins.error().Message());
    return;
  }
  if (plugins->empty()) {
    logger.Info("pluginHealthCheckPull: there is no plugin");
    return;
  }
  auto dir = pathutil::GetPluginPath();
  if (!dir) {
    logger.Error("pluginHealthCheckPull: getPluginPath err: ", dir.error().Message());
    return;
  }

  std::map<std::string, std::string> current;
  std::vector<PluginStatus> report;
  for (const PluginInfo& p : *plugins) {
    if (p.IsRemoved || p.PluginType() != vyqpluginmanager::kPluginTypePersist) continue;
    if (!internal::UsableAsArgument(p.Name) || !internal::UsableAsArgument(p.Version)) {
      logger.Errorf("pluginHealthCheckPull: plugin name[{}] or version[{}] is no path element",
                    p.Name, p.Version);
      continue;
    }
    const std::string heartbeat =
        pathutil::Join(pathutil::Join(*dir, p.Name), p.Version, "heartbeat");
    struct stat st {};
    if (::lstat(heartbeat.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto text = base::ReadRegularFile(heartbeat, kMaxHeartbeatFile, false);
    if (!text) {
      logger.Errorf("pluginHealthCheckPull: Read heartbeat file err, heartbeat[{}], err: {}",
                    heartbeat, text.error().Message());
      continue;
    }
    auto beat = internal::ParseInteger(base::TrimAsciiSpace(*text));
    if (!beat) {
      logger.Errorf(
          "pluginHealthCheckPull: Parse heartbeat file err, heartbeat[{}], content[{}] err: {}",
          heartbeat, log::Shorten(*text), "invalid syntax");
      continue;
    }
    const Seconds age = base::SubSaturated(now, Seconds(*beat));
    const bool failing = age > Seconds(int64_t{p.HeartbeatInterval} + 5);
    const std::string_view status =
        failing ? vyqpluginmanager::kPersistFail : vyqpluginmanager::kPersistRunning;
    current[p.Name] = std::string(status);
    report.push_back(Reported(p.Name, status, p.Version));
  }

  if (report.empty()) {
    logger.Info("pluginHealthCheckPull: there is no persist plugin with heartbeat");
    return;
  }
  if (s.lazyReport.load()) {
    std::lock_guard lock(s.recordMu);
    if (current == s.lastPluginStatusRecord) return;
  }
  auto body = jsonutil::Marshal(vyqpluginmanager::PluginStatusResquest{std::move(report)});
  if (!body) {
    logger.Error("pluginHealthCheckPull fail: marshal pluginStatusList fail: ",
                 body.error().Message());
    return;
  }
  httputil::TextReply reply = PostReport(*body);
  if (reply.err) {
    logger.WithError(*reply.err).Error("pluginHealthCheckPull fail: post pluginStatusList fail");
    return;
  }
  auto resp = parsePluginHealthCheck(reply.text);
  if (!resp) {
    logger.Errorf("pluginHealthCheckPull fail: parse PluginStatusResponse from resp fail: {}",
                  log::Shorten(reply.text));
    return;
  }
  // Only a report the server took counts as the last one, so a failed one is sent again.
  {
    std::lock_guard lock(s.recordMu);
    s.lastPluginStatusRecord = std::move(current);
  }
  if (resp->PullInterval > 0) pluginHealthPullInterval.store(resp->PullInterval);
  RefreshAndLog(internal::CurrentTimers().pull, pluginHealthPullInterval.load(),
                "pluginHealthCheckPull", "pluginHealthPullTimer");
  if (resp->ScanInterval > 0) pluginHealthScanInterval.store(resp->ScanInterval);
  ApplyReportType(resp->ReportType, "pluginHealthCheckPull");
  logger.Info("pluginHealthCheckPull success");
}

// ---- program runs ----

process::RunResult syncRunKillGroup(const std::string& workingDir, const std::string& commandName,
                                    const std::vector<std::string>& commandArguments,
                                    process::Output stdoutWriter, process::Output stderrWriter,
                                    int timeoutSeconds) {
  const log::Logger& logger = Log();
  process::ProcessCmd cmd;
  process::RunResult result = cmd.SyncRun(workingDir, commandName, commandArguments, stdoutWriter,
                                          stderrWriter, {}, timeoutSeconds);
  logger.Infof(
      "syncRunKillGroup: done, workingDir[{}] commandName[{}] commandArguments[{}] timeout[{}]",
      workingDir, commandName, Joined(commandArguments), timeoutSeconds);
  if (result.exitCode == 0 && result.status == process::kStatusSuccess && !result.err) {
    return result;
  }
  logger.Errorf(
      "syncRunKillGroup: exitCode[{}] status[{}] err[{}], not success, will kill all child "
      "process",
      result.exitCode, result.status, ErrText(result.err));
  // The child leads a group of its own; never signal init's group or this process's.
  const pid_t pid = cmd.Pid();
  if (pid > 1 && pid != ::getpgrp()) ::kill(-pid, SIGKILL);
  return result;
}

// ---- test seams ----

void ResetForTest(TestHooks hooks) {
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    ++s.generation;
    s.reset.notify_all();
  }
  WaitTasksForTest();
  TimersForTest timers;
  timermanager::TimerManager* owner = nullptr;
  {
    std::lock_guard lock(s.mu);
    timers = std::exchange(s.timers, {});
    owner = std::exchange(s.owner, nullptr);
  }
  if (owner != nullptr) {
    for (auto* t : {&timers.scan, &timers.pull, &timers.update, &timers.listReport}) {
      if (*t) owner->DeleteTimer(*t);
    }
  }
  pluginHealthScanInterval.store(kDefaultHealthScanInterval);
  pluginHealthPullInterval.store(kDefaultHealthPullInterval);
  pluginUpdateCheckInterval.store(kDefaultUpdateCheckInterval);
  pluginListReportInterval.store(kDefaultListReportInterval);
  {
    std::lock_guard lock(s.pluginHealthCheckTimeMut);
    s.lastPluginHealthCheckTime = 0;
  }
  s.lazyReport.store(false);
  {
    std::lock_guard lock(s.recordMu);
    s.lastPluginStatusRecord.clear();
  }
  SetUpdateHandler(nullptr);
  std::lock_guard lock(s.mu);
  s.hooks = std::move(hooks);
  s.clock = s.hooks.clock ? s.hooks.clock : base::SystemClock();
}

TimersForTest GetTimersForTest() { return internal::CurrentTimers(); }

bool LazyReportForTest() { return S().lazyReport.load(); }

void WaitTasksForTest() {
  State& s = S();
  std::unique_lock lock(s.tasksMu);
  s.tasksDone.wait(lock, [&] { return s.tasks == 0; });
}

}  // namespace morvex::pluginmanager
