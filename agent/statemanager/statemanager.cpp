#include "agent/statemanager/statemanager.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "agent/inventory/instance/instance.h"
#include "agent/statemanager/internal.h"
#include "base/settings.h"
#include "base/wraptask.h"
#include "common/clientreport/clientreport.h"
#include "common/log/log.h"
#include "common/util/timetool/timetool.h"

namespace morvex::statemanager {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultIntervalSeconds = 1800;
constexpr int64_t kNotSupportedIntervalSeconds = 86400;
// The random delay before a refresh timer starts: 0 to this many milliseconds, or to what
// the deployment setting lowers it to.
constexpr int64_t kMaxStartDelayMs = 179999;
// The most seconds whose nanoseconds fit 64 bits.
constexpr int64_t kMaxIntervalSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
constexpr const char* kServiceNotSupported = "ServiceNotSupported";

const base::Error& ErrTimerInitialized() {
  static const base::Error err("state manage timer has been initialized");
  return err;
}

struct State {
  // Set at the start and by ResetForTest only.
  TestHooks hooks;
  std::shared_ptr<base::Clock> clock = base::SystemClock();

  std::mutex randMu;
  std::mt19937_64 rand;

  std::atomic<int64_t> refreshIntervalSeconds{kDefaultIntervalSeconds};

  // The refresh-timer lock, and the timer with the manager that holds it.
  std::mutex timerLock;
  std::shared_ptr<timermanager::Timer> timer;
  timermanager::TimerManager* timerOwner = nullptr;

  std::mutex schedulerMu;
  StateConfigScheduler scheduler;

  // Refreshes and timer starts in progress.
  internal::Activities busy;

  State() {
    rand.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                    std::chrono::nanoseconds(1)));
  }
};

State& S() {
  static State state;
  return state;
}

// Counts one refresh or timer start for WaitIdleForTest.
class Busy : public internal::Activities::Scope {
 public:
  Busy() : Scope(S().busy) {}
};

std::shared_ptr<timermanager::Timer> CurrentTimer() {
  std::lock_guard lock(S().timerLock);
  return S().timer;
}

}  // namespace

namespace {

int64_t MaxStartDelayMs() {
  const std::string text = settings::Value(settings::kStateManagerStartDelayMs);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > kMaxStartDelayMs) {
    return kMaxStartDelayMs;
  }
  return value;
}

}  // namespace

int64_t internal::DrawRandom(int64_t bound) {
  State& s = S();
  if (s.hooks.random) return std::clamp<int64_t>(s.hooks.random(bound), 0, bound);
  std::lock_guard lock(s.randMu);
  return std::uniform_int_distribution<int64_t>(0, bound)(s.rand);
}

timermanager::TimerManager* internal::Timers() {
  return S().hooks.timers ? S().hooks.timers : timermanager::GetTimerManager();
}

namespace {

void Pause(base::Duration d) {
  if (S().hooks.sleep) return S().hooks.sleep(d);
  std::this_thread::sleep_for(d);
}

StateConfigScheduler Scheduler() {
  std::lock_guard lock(S().schedulerMu);
  return S().scheduler;
}

// ---- "%v": a value in its default text form ----

void AppendText(std::string& out, const std::string& v) { out += v; }
void AppendText(std::string& out, bool v) { out += v ? "true" : "false"; }
void AppendText(std::string& out, int64_t v) { out += std::to_string(v); }
template <jsonutil::Record T>
void AppendText(std::string& out, const T& v);
template <typename T>
void AppendText(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ' ';
    AppendText(out, v[i]);
  }
  out += ']';
}
template <jsonutil::Record T>
void AppendText(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!first) out += ' ';
              first = false;
              AppendText(out, v.*(field.member));
            }(),
            ...);
      },
      T::JsonFields());
  out += '}';
}
template <typename T>
std::string Text(const T& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

// ---- The refresh ----

// The checkpoint's age in minutes; a checkpoint that does not parse is as old as can be.
double AgeInMinutes(const std::string& checkpoint) {
  auto last = timetool::ParseApiTime(checkpoint);
  if (!last) return std::numeric_limits<double>::infinity();
  // In reals: the instants are far enough apart to overflow a nanosecond count.
  using Minutes = std::chrono::duration<double, std::ratio<60>>;
  return Minutes(internal::Now().time_since_epoch()).count() -
         Minutes(last->time_since_epoch()).count();
}

// The interval a list asks for: its Interval, 1800 for 0 (or less), at most what a timer can
// wait.
int64_t TargetInterval(const ListInstanceStateConfigurationsResult& list) {
  if (list.Interval <= 0) return kDefaultIntervalSeconds;
  if (list.Interval > kMaxIntervalSeconds) return kNotSupportedIntervalSeconds;
  return list.Interval;
}

void RecreateTimer() {
  CancelStateManagerTimer();
  if (auto init = InitStateManagerTimer(); !init) {
    log::GetLogger().WithError(init.error()).Error("re-create state manager timer failed");
  }
}

void HandOn(const ListInstanceStateConfigurationsResult& list) {
  const log::Logger& logger = log::GetLogger();
  logger.Infof("use state configurations: {}", Text(list));
  StateConfigScheduler scheduler = Scheduler();
  if (scheduler.updateStateConfigs) scheduler.updateStateConfigs(list.StateConfigurations);
  if (scheduler.refreshStateConfigTimers) {
    if (auto r = scheduler.refreshStateConfigTimers(list.StateConfigurations); !r) {
      logger.WithError(r.error()).Error("refresh state configuration timers failed");
    }
  }
}

// Steps 1 to 11; true when a list was handed on. The lists it held are gone when it
// returns.
bool Refresh() {
  const log::Logger& logger = log::GetLogger();
  State& s = S();
  logger.Info("refresh state configurations");

  std::optional<ListInstanceStateConfigurationsResult> cached;
  if (auto loaded = LoadConfigCache(); !loaded) {
    logger.WithError(loaded.error()).Error("load local state configuration fail");
  } else {
    cached = std::move(*loaded);
  }

  std::string lastCheckpoint;
  double age = std::numeric_limits<double>::infinity();
  if (cached) {
    lastCheckpoint = cached->Checkpoint;
    logger.Debugf("last state configuration checkpoint: {}", lastCheckpoint);
    age = AgeInMinutes(lastCheckpoint);
  }

  std::optional<ListInstanceStateConfigurationsResult> list;
  // A checkpoint more than a minute ahead of this clock is as stale as one a minute old:
  // else a skewed checkpoint would stop every refresh until the clock caught up.
  if (age > 1 || age < -1) {
    auto info = inventory::instance::GetInstanceInfo();
    if (!info) {
      logger.WithError(info.error()).Error("get instance info failed");
      return false;
    }
    logger.Debugf("instance information: {}", Text(*info));
    auto reply = ListInstanceStateConfigurations(
        lastCheckpoint, info->AgentName, info->AgentVersion, info->ComputerName, info->PlatformName,
        info->PlatformType, info->PlatformVersion, info->IpAddress, info->QuibRole);
    if (reply.err) {
      if (reply.response.ErrCode == kServiceNotSupported) {
        logger.Warn("state manager feature is not supported in current region");
        if (s.refreshIntervalSeconds.exchange(kNotSupportedIntervalSeconds) !=
            kNotSupportedIntervalSeconds) {
          RecreateTimer();
        }
      } else {
        logger.WithError(*reply.err).Error("fail to list state configurations");
      }
      return false;
    }
    if (reply.response.Result->Changed) {
      if (auto written = WriteConfigCache(*reply.response.Result); !written) {
        logger.WithError(written.error()).Warn("write state configuration cache failed");
      }
      list = std::move(reply.response.Result);
    } else {
      list = std::move(cached);
    }
  } else {
    list = std::move(cached);
  }
  if (!list) return false;

  const int64_t target = TargetInterval(*list);
  const int64_t current = s.refreshIntervalSeconds.load();
  if (target == current) {
    HandOn(*list);
    return true;
  }
  logger.Infof("state manager refresh interval changes from {} to {} seconds", current, target);
  s.refreshIntervalSeconds.store(target);
  RecreateTimer();
  return false;
}

}  // namespace

namespace internal {

void ReportFault(const std::string& failure, const std::string& stack) {
  std::fprintf(stdout, "panic: %s\n\n%s\n", failure.c_str(), stack.c_str());
  std::fflush(stdout);
  clientreport::ReportPanic(failure, stack, false);
}

void RunReportingFaults(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::PanicException& e) {
    ReportFault(e.what(), e.Stack());
  } catch (const std::exception& e) {
    ReportFault(e.what(), base::CaptureStack());
  } catch (...) {
    ReportFault("unknown exception", base::CaptureStack());
  }
}

base::SystemTime Now() { return S().clock->SystemNow(); }

}  // namespace internal

void refreshStateConfigs() {
  Busy busy;
  bool handedOn = false;
  internal::RunReportingFaults([&] { handedOn = Refresh(); });
  // The lists of the refresh are gone: give their memory back.
  if (handedOn) malloc_trim(0);
}

base::Result<void> InitStateManagerTimer() {
  State& s = S();
  const log::Logger& logger = log::GetLogger();
  if (CurrentTimer()) return base::Fail(ErrTimerInitialized());
  std::lock_guard lock(s.timerLock);
  if (s.timer) return base::Fail(ErrTimerInitialized());

  const int64_t interval = s.refreshIntervalSeconds.load();
  logger.Infof("initialize state manager timer with interval {} seconds", interval);
  timermanager::TimerManager* manager = internal::Timers();
  if (manager == nullptr) {
    base::Error err("Global TimerManager instance is not initialized");
    logger.WithError(err).Error("create state manager timer failed");
    return base::Fail(err);
  }
  auto timer =
      manager->CreateTimerInNanoseconds(refreshStateConfigs, std::chrono::seconds(interval));
  if (!timer) {
    logger.WithError(timer.error()).Error("create state manager timer failed");
    return base::Fail(timer.error());
  }
  s.timer = *timer;
  s.timerOwner = manager;

  const base::Duration delay = std::chrono::milliseconds(internal::DrawRandom(MaxStartDelayMs()));
  auto busy = std::make_shared<Busy>();
  auto started = base::StartWithDefaultPanicHandler([busy, t = *timer, delay] {
    Pause(delay);
    // A timer cancelled meanwhile stays stopped.
    if (CurrentTimer() != t) return;
    log::GetLogger().Info("run state manager timer");
    if (auto run = t->Run(); !run) {
      log::GetLogger().WithError(run.error()).Error("run state manager timer failed");
    }
  });
  if (!started) logger.WithError(started.error()).Error("run state manager timer failed");
  return {};
}

void CancelStateManagerTimer() {
  State& s = S();
  if (!CurrentTimer()) return;
  log::GetLogger().Info("cancel state manager timer");
  std::lock_guard lock(s.timerLock);
  if (s.timer && s.timerOwner) s.timerOwner->DeleteTimer(s.timer);
  s.timer.reset();
  s.timerOwner = nullptr;
}

bool IsStateManagerTimerRunning() {
  std::lock_guard lock(S().timerLock);
  return S().timer && S().timer->IsRunning();
}

bool IsStateConfigTimerRunning() {
  StateConfigScheduler scheduler = Scheduler();
  return scheduler.isStateConfigTimerRunning && scheduler.isStateConfigTimerRunning();
}

void SetStateConfigScheduler(StateConfigScheduler scheduler) {
  std::lock_guard lock(S().schedulerMu);
  S().scheduler = std::move(scheduler);
}

void ResetForTest(TestHooks hooks) {
  State& s = S();
  // A refresh that ends meanwhile may make a new timer.
  do {
    CancelStateManagerTimer();
    WaitIdleForTest();
  } while (CurrentTimer());
  s.hooks = std::move(hooks);
  s.clock = s.hooks.clock ? s.hooks.clock : base::SystemClock();
  s.refreshIntervalSeconds.store(kDefaultIntervalSeconds);
  internal::ResetConfigCacheForTest();
}

int64_t RefreshIntervalSecondsForTest() { return S().refreshIntervalSeconds.load(); }

std::shared_ptr<timermanager::Timer> StateManagerTimerForTest() { return CurrentTimer(); }

void WaitIdleForTest() { S().busy.WaitIdle(); }

}  // namespace morvex::statemanager
