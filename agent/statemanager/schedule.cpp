#include "agent/statemanager/schedule.h"

#include <malloc.h>

#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/statemanager/internal.h"
#include "common/log/log.h"

namespace morvex::statemanager {
namespace {

// The random delay before a cron enforcement: 0 to this many milliseconds.
constexpr int64_t kMaxCronDelayMs = 899999;
// The most seconds whose nanoseconds fit 64 bits.
constexpr int64_t kMaxRateSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

struct StateConfigTimer {
  std::shared_ptr<timermanager::Timer> timer;
  std::string scheduleType;
  std::string scheduleExpression;
};

struct Scheduler {
  std::shared_mutex _stateConfigsLock;
  std::unordered_map<std::string, StateConfiguration> stateConfigs;

  std::mutex stateConfigTimersLock;
  std::unordered_map<std::string, StateConfigTimer> stateConfigTimers;

  std::mutex stateConfigEnforceLock;

  // Cron delays under way end early when stopping is set (tests only), under delayMu.
  std::mutex delayMu;
  std::condition_variable delayCv;
  bool stopping = false;
  // The callbacks under way, and those of them past their delay.
  internal::Activities callbacks;
  internal::Activities enforcing;

  // Set by ResetConfigTimersForTest only.
  std::function<base::Result<void>(const StateConfiguration&)> enforcement;
};

Scheduler& Sch() {
  static Scheduler scheduler;
  return scheduler;
}

// Waits d on the timer manager's clock; ends early only when the scheduler stops.
void CronDelay(timermanager::TimerManager& manager, base::Duration d) {
  base::Clock& clock = manager.GetClock();
  Scheduler& s = Sch();
  const base::SteadyTime deadline = clock.SteadyNow() + d;
  std::unique_lock lock(s.delayMu);
  while (!s.stopping && clock.SteadyNow() < deadline) clock.WaitUntil(lock, s.delayCv, deadline);
}

void Enforce(const StateConfiguration& config) {
  Scheduler& s = Sch();
  internal::Activities::Scope enforcing(s.enforcing);
  std::unique_lock lock(s.stateConfigEnforceLock);
  auto enforcement = s.enforcement;
  auto done = enforcement ? enforcement(config) : enforce(config);
  if (!done) {
    log::GetLogger()
        .WithError(done.error())
        .Errorf("enforce state configuration {} fail", config.StateConfigurationId);
  }
  // The enforcement's lists and documents are gone: give their memory back.
  malloc_trim(0);
}

void RunCallback(const std::string& id) {
  const log::Logger& logger = log::GetLogger();
  auto config = getStateConfig(id);
  if (!config) {
    logger.Warnf("state configuration {} does not exist", id);
    return;
  }
  if (config->ScheduleType == "cron") {
    const int64_t delay = internal::DrawRandom(kMaxCronDelayMs);
    logger.Infof("delay {} milliseconds for cron to reduce concurrency", delay);
    if (timermanager::TimerManager* manager = internal::Timers()) {
      CronDelay(*manager, std::chrono::milliseconds(delay));
    }
  }
  Enforce(*config);
}

bool ParseSignedDecimal(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A sign alone, or a second one, is no number.
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

StateConfigScheduler ConfigScheduler() {
  return {updateStateConfigs, refreshStateConfigTimers, AnyStateConfigTimerRunning};
}

void updateStateConfigs(const std::vector<StateConfiguration>& list) {
  std::unordered_map<std::string, StateConfiguration> configs;
  for (const auto& c : list) configs.insert_or_assign(c.StateConfigurationId, c);
  Scheduler& s = Sch();
  std::unique_lock lock(s._stateConfigsLock);
  s.stateConfigs.swap(configs);
}

std::optional<StateConfiguration> getStateConfig(const std::string& id) {
  Scheduler& s = Sch();
  std::shared_lock lock(s._stateConfigsLock);
  auto it = s.stateConfigs.find(id);
  if (it == s.stateConfigs.end()) return std::nullopt;
  return it->second;
}

base::Result<void> refreshStateConfigTimers(const std::vector<StateConfiguration>& list) {
  std::lock_guard lock(Sch().stateConfigTimersLock);
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& c : list) {
    (void)refreshStateConfigTimer(c);
    ids.push_back(c.StateConfigurationId);
  }
  cleanupDeleted(ids);
  return {};
}

// The functions below run under stateConfigTimersLock.

base::Result<void> refreshStateConfigTimer(const StateConfiguration& config) {
  const log::Logger& logger = log::GetLogger();
  auto& timers = Sch().stateConfigTimers;
  auto it = timers.find(config.StateConfigurationId);
  const bool changed = it == timers.end() || it->second.scheduleType != config.ScheduleType ||
                       it->second.scheduleExpression != config.ScheduleExpression;
  if (!changed) {
    logger.Debugf("{} schedule not changed", config.StateConfigurationId);
    return {};
  }
  logger.Infof("{} schedule changed, refresh timer", config.StateConfigurationId);
  (void)tearDownStateConfigTimer(config.StateConfigurationId);
  auto setup = setupStateConfigTimer(config);
  if (!setup) logger.WithError(setup.error()).Error("set up timer failed");
  return setup;
}

base::Result<void> setupStateConfigTimer(const StateConfiguration& config) {
  timermanager::TimerManager* manager = internal::Timers();
  if (manager == nullptr)
    return base::Fail(base::Error("Global TimerManager instance is not initialized"));
  auto callback = createStateConfigCallBack(config.StateConfigurationId);
  base::Result<std::shared_ptr<timermanager::Timer>> timer =
      base::Fail(base::Errorf("Invalid schedule type {}", config.ScheduleType));
  if (config.ScheduleType == "rate") {
    auto seconds = GetRateInSeconds(config.ScheduleExpression);
    if (!seconds) return base::Fail(seconds.error());
    timer = manager->CreateTimerInNanoseconds(std::move(callback), std::chrono::seconds(*seconds));
  } else if (config.ScheduleType == "cron") {
    timer = manager->CreateCronTimer(std::move(callback), config.ScheduleExpression);
  }
  if (!timer) return base::Fail(timer.error());
  auto run = (*timer)->Run();
  Sch().stateConfigTimers.insert_or_assign(
      config.StateConfigurationId,
      StateConfigTimer{*timer, config.ScheduleType, config.ScheduleExpression});
  log::GetLogger().Infof("setup timer for {}", config.StateConfigurationId);
  if (!run) return base::Fail(run.error());
  return {};
}

base::Result<void> tearDownStateConfigTimer(const std::string& id) {
  auto& timers = Sch().stateConfigTimers;
  auto it = timers.find(id);
  if (it == timers.end()) return {};
  if (timermanager::TimerManager* manager = internal::Timers()) {
    manager->DeleteTimer(it->second.timer);
  } else {
    it->second.timer->Stop();
  }
  timers.erase(it);
  log::GetLogger().Infof("tear down timer for {}", id);
  return {};
}

void cleanupDeleted(const std::vector<std::string>& ids) {
  const std::unordered_set<std::string> keep(ids.begin(), ids.end());
  std::vector<std::string> gone;
  for (const auto& [id, timer] : Sch().stateConfigTimers) {
    if (!keep.contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) (void)tearDownStateConfigTimer(id);
}

bool AnyStateConfigTimerRunning() {
  Scheduler& s = Sch();
  std::lock_guard lock(s.stateConfigTimersLock);
  for (const auto& [id, record] : s.stateConfigTimers) {
    if (record.timer->IsRunning()) return true;
  }
  return false;
}

base::Result<int64_t> GetRateInSeconds(std::string_view expression) {
  auto wrong = [&] { return base::Fail(base::Errorf("wrong rate expression: {}", expression)); };
  const size_t blank = expression.find(' ');
  if (blank == std::string_view::npos) return wrong();
  const std::string_view number = expression.substr(0, blank);
  const std::string_view unit = expression.substr(blank + 1);
  if (unit.find(' ') != std::string_view::npos) return wrong();
  int64_t count = 0;
  if (!ParseSignedDecimal(number, count)) return wrong();
  int64_t perUnit = 0;
  if (unit == "second" || unit == "seconds") {
    perUnit = 1;
  } else if (unit == "minute" || unit == "minutes") {
    perUnit = 60;
  } else if (unit == "hour" || unit == "hours") {
    perUnit = 3600;
  } else if (unit == "day" || unit == "days") {
    perUnit = 86400;
  } else {
    return base::Fail(base::Errorf("wrong unit in rate expression: {}", expression));
  }
  // A timer of 0 never fires and a negative one fires once: neither is a rate. Nor is a wait
  // whose nanoseconds overflow.
  if (count <= 0 || count > kMaxRateSeconds / perUnit) return wrong();
  return count * perUnit;
}

timermanager::TimerCallback createStateConfigCallBack(const std::string& id) {
  return [id] {
    internal::Activities::Scope running(Sch().callbacks);
    internal::RunReportingFaults([&] { RunCallback(id); });
  };
}

void ResetConfigTimersForTest(
    std::function<base::Result<void>(const StateConfiguration&)> enforcement) {
  Scheduler& s = Sch();
  {
    std::lock_guard lock(s.stateConfigTimersLock);
    cleanupDeleted({});
  }
  {
    std::unique_lock lock(s.delayMu);
    s.stopping = true;
    if (timermanager::TimerManager* manager = internal::Timers()) {
      manager->GetClock().Wake(s.delayCv);
    }
    s.delayCv.notify_all();
  }
  s.callbacks.WaitIdle();
  {
    std::lock_guard lock(s.delayMu);
    s.stopping = false;
  }
  updateStateConfigs({});
  std::lock_guard lock(s.stateConfigEnforceLock);
  s.enforcement = std::move(enforcement);
}

int EnforcingForTest() { return Sch().enforcing.Count(); }

std::shared_ptr<timermanager::Timer> StateConfigTimerForTest(const std::string& id) {
  Scheduler& s = Sch();
  std::lock_guard lock(s.stateConfigTimersLock);
  auto it = s.stateConfigTimers.find(id);
  return it == s.stateConfigTimers.end() ? nullptr : it->second.timer;
}

}  // namespace morvex::statemanager
