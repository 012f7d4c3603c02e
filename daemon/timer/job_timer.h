// Package timer: the guard daemon's job timer. A caller hands it a callback and a due
// instant (optionally a repeat interval) and keeps the returned guard; the timer runs the
// callback on its own thread when the instant has come. Destroying the guard cancels the
// job; destroying the timer stops its threads. Depends on base only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"

namespace morvex::daemon {

// The cancel handle of a scheduled job. The caller's guard and the job's own copy share
// one flag; destroying either (unless keep_on_destroy) clears it, and a job whose flag is
// clear when it comes due is dropped without running.
class JobGuard {
 public:
  JobGuard() = default;
  explicit JobGuard(std::shared_ptr<std::atomic<bool>> shouldRun, bool keepOnDestroy = false)
      : should_run_(std::move(shouldRun)), keep_on_destroy_(keepOnDestroy) {}
  JobGuard(JobGuard&& other) noexcept = default;
  JobGuard& operator=(JobGuard&& other) noexcept;
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard() { Release(); }

  // A second guard on the same flag.
  JobGuard Share() const { return JobGuard(should_run_, keep_on_destroy_); }
  bool should_run() const { return should_run_ && should_run_->load(); }

 private:
  void Release();

  std::shared_ptr<std::atomic<bool>> should_run_;
  bool keep_on_destroy_ = false;
};

struct TimerState;

// The caller's handle of a timer: the sending end of its unbounded message queue, so
// scheduling never blocks, also while a callback runs. Destroying it sends StopTimer and
// returns at once: the callback running then and the jobs already due in that pass
// finish, later ones never run. The threads share their state, so they outlive it safely.
class JobTimer {
 public:
  JobTimer(JobTimer&&) noexcept = default;
  JobTimer& operator=(JobTimer&&) noexcept;
  JobTimer(const JobTimer&) = delete;
  JobTimer& operator=(const JobTimer&) = delete;
  ~JobTimer();

  // Tests only: messages sent that the scheduler thread has not taken yet.
  uint64_t InFlightForTest() const;

 private:
  friend JobTimer create_timer(std::size_t, std::shared_ptr<base::Clock>);
  friend JobGuard schedule_at(JobTimer&, base::SystemTime, std::optional<base::Duration>,
                              std::function<void()>);
  friend JobGuard schedule_after(JobTimer&, base::Duration, std::function<void()>);
  explicit JobTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  void Stop();

  std::shared_ptr<TimerState> state_;
};

// Starts a timer's two detached threads: the dispatch thread, which hands messages to the
// scheduler, and the scheduler "Timer thread", which runs the callbacks one at a time.
// capacity is the room the pending list and the job queue start with. Throws
// std::system_error when a thread cannot be started.
JobTimer create_timer(std::size_t capacity = 32,
                      std::shared_ptr<base::Clock> clock = base::SystemClock());

// Schedules action at the wall-clock instant due, repeating every repeat when one is given.
// The instant is converted to the steady clock once, so setting the wall clock afterwards
// neither delays nor replays the job. A repeating job that fell behind runs once, then at
// the first instant due + k * repeat after now; a repeat that is not positive runs once.
JobGuard schedule_at(JobTimer& timer, base::SystemTime due, std::optional<base::Duration> repeat,
                     std::function<void()> action);

// Schedules action once, delay from now.
JobGuard schedule_after(JobTimer& timer, base::Duration delay, std::function<void()> action);

// Tests only: the timer threads of every timer that have not ended yet.
std::size_t RunningTimerThreadsForTest();

}  // namespace morvex::daemon
