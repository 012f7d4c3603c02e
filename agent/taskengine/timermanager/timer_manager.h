// Package timermanager: the agent's timers. A Timer couples one schedule (at, rate, cron
// or a changeable interval) with one callback and runs the callback, on a crash-guarded
// task of its own, whenever the schedule falls due, never twice at the same time. The
// TimerManager is the process-wide registry of timers. Depends on base only (and on the
// date and RE2 libraries); never on other agent packages.
//
// One scheduler thread per manager sleeps until the earliest due timer or a signal, so
// an idle timer costs no thread of its own; the thread ends while no timer is started.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "agent/taskengine/timermanager/schedule.h"
#include "base/clock.h"
#include "base/error.h"

namespace morvex::timermanager {

using TimerCallback = std::function<void()>;

class TimerScheduler;

// One scheduled callback. Timers are shared: the manager, the owner and the scheduler
// hold the same object.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The schedule. Owners test its kind (dynamic_pointer_cast) and may change a mutable
  // schedule before Run or while the timer runs.
  const std::shared_ptr<Scheduled>& Schedule() const { return schedule_; }

  // Starts the timer: the schedule's first error, or ErrNoNextRun when the first wait is
  // negative; else the timer itself. Called once; a later call changes nothing.
  base::Result<std::shared_ptr<Timer>> Run();

  // True while the callback runs.
  bool IsRunning() const;

  // Each puts a signal into a queue of one place: a new wait is computed now; the
  // callback runs now (skipped while it is still running); the timer ends. Putting a
  // signal into a full queue waits until the timer has taken the pending one; before Run
  // it is kept for the timer's start, and after the timer has ended it is dropped.
  void RefreshTimer();
  void SkipWaiting();
  void Stop();

 private:
  friend class TimerManager;
  friend class TimerScheduler;
  struct LoopState;

  Timer(std::shared_ptr<TimerScheduler> scheduler, std::shared_ptr<Scheduled> schedule,
        TimerCallback callback);

  // The test and the mark are one step under the lock: false when already running.
  bool setRunningIfIdle();
  void setRunning(bool state);

  const std::shared_ptr<TimerScheduler> scheduler_;
  const std::shared_ptr<Scheduled> schedule_;
  const TimerCallback callback_;
  mutable std::shared_mutex rwLock_;
  bool isRunning_ = false;
  std::unique_ptr<LoopState> loop_;  // guarded by the scheduler's lock
};

// The registry in which every timer is created and from which it is deleted.
class TimerManager {
 public:
  explicit TimerManager(std::shared_ptr<Clock> clock = SystemClock());
  // Stops every timer still registered.
  ~TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  // Each builds its schedule and registers a timer that does nothing until its Run; a
  // schedule's error is returned unchanged and nothing is registered.
  base::Result<std::shared_ptr<Timer>> CreateCronTimer(TimerCallback callback,
                                                       std::string_view expression);
  base::Result<std::shared_ptr<Timer>> CreateRateTimer(TimerCallback callback,
                                                       std::string_view expression,
                                                       SystemTime creationTime);
  base::Result<std::shared_ptr<Timer>> CreateAtTimer(TimerCallback callback,
                                                     std::string_view expression);
  // Never fails, also for an interval of 0 (Run then fails).
  base::Result<std::shared_ptr<Timer>> CreateTimerInNanoseconds(TimerCallback callback,
                                                                Duration interval);
  base::Result<std::shared_ptr<Timer>> CreateTimerInSeconds(TimerCallback callback,
                                                            int32_t seconds);

  // Stops the timer (a run in progress finishes normally) and removes it.
  void DeleteTimer(const std::shared_ptr<Timer>& timer);

  Clock& GetClock() const { return *clock_; }

 private:
  // A timer on the schedule with the callback, its queues empty, not running.
  std::shared_ptr<Timer> NewTimer(std::shared_ptr<Scheduled> schedule, TimerCallback callback);
  // NewTimer, added to the set.
  std::shared_ptr<Timer> Register(std::shared_ptr<Scheduled> schedule, TimerCallback callback);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<TimerScheduler> scheduler_;
  std::mutex lock_;
  std::unordered_set<std::shared_ptr<Timer>> timers_;
};

// Creates the process's manager unless it exists. Never fails.
base::Result<void> InitTimerManager();
// The process's manager, or null before InitTimerManager.
TimerManager* GetTimerManager();

}  // namespace morvex::timermanager
