#include "agent/taskengine/timermanager/timer_manager.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <utility>

#include "base/timemath.h"
#include "base/wraptask.h"

namespace morvex::timermanager {
namespace {
// The longest a timer waits without reading the wall clock while that clock shows less
// than the instant the timer aims at.
constexpr Duration kWallClockSlice = std::chrono::minutes(1);
}  // namespace

// What a timer's loop would hold on its own stack: the pending signals (one place each),
// the armed countdown and the life-cycle marks. Guarded by the scheduler's lock.
struct Timer::LoopState {
  bool started = false;
  bool ended = false;
  bool refresh = false;
  bool skip = false;
  bool quit = false;
  bool inReady = false;  // queued for a turn because a signal is pending
  bool armed = false;
  SteadyTime due;
  SystemTime wallTarget;  // the wall-clock instant the countdown aims at
  std::multimap<SteadyTime, std::shared_ptr<Timer>>::iterator slot;
};

// Runs the loops of all started timers of one manager on one thread. Each timer keeps the
// behaviour of a loop of its own: it takes one event per turn (a signal, or its countdown
// running out), acts on it, and asks its schedule for the next wait measured from that
// moment. When several events of a timer are ready at once it takes quit first, then the
// countdown, then skip-wait, then refresh; the others stay pending for later turns.
// Callbacks run on fresh crash-guarded tasks, never on this thread. The thread ends
// while no timer is started and comes back with the next Run.
class TimerScheduler : public std::enable_shared_from_this<TimerScheduler> {
 public:
  enum class Signal { kRefresh, kSkip, kQuit };

  explicit TimerScheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  Clock& GetClock() { return *clock_; }

  bool Started(Timer& t) {
    std::lock_guard lock(mu_);
    return t.loop_->started;
  }

  base::Result<void> Start(const std::shared_ptr<Timer>& t, SystemTime sysNow, SteadyTime steadyNow,
                           Duration firstWait) {
    std::unique_lock lock(mu_);
    Timer::LoopState& s = *t->loop_;
    if (s.started) return {};
    s.started = true;
    ++live_;
    Arm(t, base::AddSaturated(steadyNow, firstWait), base::AddSaturated(sysNow, firstWait));
    if (HasPending(s)) MarkReady(t);
    if (threadRunning_) {
      clock_->Wake(cv_);
      return {};
    }
    if (auto loop =
            base::StartWithDefaultPanicHandler([self = shared_from_this()] { self->Loop(); });
        !loop) {
      Disarm(*t);
      s.started = false;
      --live_;
      return base::Fail(base::Errorf("cannot start the timer thread: {}", loop.error().Message()));
    }
    threadRunning_ = true;
    return {};
  }

  void Send(Timer& t, Signal signal) {
    std::unique_lock lock(mu_);
    Timer::LoopState& s = *t.loop_;
    bool& pending = signal == Signal::kRefresh ? s.refresh
                    : signal == Signal::kSkip  ? s.skip
                                               : s.quit;
    if (!s.started) {  // kept until Run starts the loop
      pending = true;
      return;
    }
    taken_.wait(lock, [&] { return s.ended || !pending; });
    if (s.ended) return;
    pending = true;
    MarkReady(t.shared_from_this());
    clock_->Wake(cv_);
  }

 private:
  static bool HasPending(const Timer::LoopState& s) { return s.refresh || s.skip || s.quit; }

  void MarkReady(const std::shared_ptr<Timer>& t) {
    if (t->loop_->inReady) return;
    t->loop_->inReady = true;
    ready_.push_back(t);
  }

  void Arm(const std::shared_ptr<Timer>& t, SteadyTime due, SystemTime wallTarget) {
    Timer::LoopState& s = *t->loop_;
    s.due = due;
    s.wallTarget = wallTarget;
    s.slot = due_.emplace(due, t);
    s.armed = true;
  }

  void Disarm(Timer& t) {
    Timer::LoopState& s = *t.loop_;
    if (!s.armed) return;
    s.armed = false;
    due_.erase(s.slot);
  }

  void End(Timer& t) {
    Timer::LoopState& s = *t.loop_;
    Disarm(t);
    s.ended = true;
    s.refresh = s.skip = s.quit = false;
    --live_;
    taken_.notify_all();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (live_ > 0) {
      if (!ready_.empty()) {
        std::shared_ptr<Timer> t = std::move(ready_.front());
        ready_.pop_front();
        t->loop_->inReady = false;
        Turn(t, lock);
        continue;
      }
      const SteadyTime now = clock_->SteadyNow();
      if (!due_.empty() && due_.begin()->first <= now) {
        std::shared_ptr<Timer> t = due_.begin()->second;
        Turn(t, lock);
        continue;
      }
      clock_->WaitUntil(lock, cv_, due_.empty() ? SteadyTime::max() : due_.begin()->first);
    }
    threadRunning_ = false;
  }

  void Turn(const std::shared_ptr<Timer>& t, std::unique_lock<std::mutex>& lock) {
    Timer::LoopState& s = *t->loop_;
    if (s.ended) return;
    // The wall clock first, so that the steady deadline computed below is never reached
    // before the wall clock shows the schedule's instant (barring clock changes).
    const SystemTime sysNow = clock_->SystemNow();
    const SteadyTime now = clock_->SteadyNow();
    bool countdownEnded = s.armed && s.due <= now;
    if (countdownEnded && t->schedule_->FollowsWallClock() && sysNow < s.wallTarget) {
      // The wall clock has not got to the instant yet: it runs slower, or it was set back.
      // Ask the schedule again from the wall clock's now, without running: the same
      // instant is awaited in slices, reading the wall clock after each (it may be set
      // again meanwhile); any other becomes the new due.
      Disarm(*t);
      base::Result<Duration> again = t->schedule_->NextRun(sysNow);
      const SystemTime target =
          again && *again >= Duration::zero() ? base::AddSaturated(sysNow, *again) : s.wallTarget;
      const Duration left = base::SubSaturated(target, sysNow);
      if (target == s.wallTarget) {
        Arm(t, base::AddSaturated(now, std::min(left, kWallClockSlice)), target);
      } else {
        Arm(t, base::AddSaturated(now, left), target);
      }
      countdownEnded = false;
    }
    bool run = false;
    bool quit = false;
    if (s.quit) {
      s.quit = false;
      quit = true;
    } else if (countdownEnded) {
      run = true;
    } else if (s.skip) {
      s.skip = false;
      run = true;
    } else if (s.refresh) {
      s.refresh = false;
    } else {
      return;  // woke early; nothing to do yet
    }
    taken_.notify_all();
    Disarm(*t);
    // The next wait is measured from this moment, also after quit; an error stands for
    // "no further run". Once a wall-clock instant has fired, the next one is sought after
    // it even when the clock still shows that very instant, so that it never fires twice.
    SystemTime asOf = sysNow;
    if (countdownEnded && t->schedule_->FollowsWallClock() && asOf <= s.wallTarget) {
      asOf = base::AddSaturated(s.wallTarget, Duration(1));
    }
    base::Result<Duration> next = t->schedule_->NextRun(asOf);
    if (quit || !next || *next < Duration::zero()) {
      End(*t);
    } else {
      const Duration wait = base::AddSaturated(asOf - sysNow, *next);
      Arm(t, base::AddSaturated(now, wait), base::AddSaturated(sysNow, wait));
      if (HasPending(s)) MarkReady(t);
    }
    if (run) StartRun(t, lock);
  }

  void StartRun(const std::shared_ptr<Timer>& t, std::unique_lock<std::mutex>& lock) {
    if (!t->setRunningIfIdle()) return;  // still busy: this due time is skipped
    lock.unlock();
    auto started = base::StartWithDefaultPanicHandler([t] {
      struct Idle {
        Timer& timer;
        ~Idle() { timer.setRunning(false); }
      } idle{*t};
      t->callback_();
    });
    if (!started) t->setRunning(false);  // no task could be started: this run is skipped
    lock.lock();
  }

  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;     // the scheduler's sleep
  std::condition_variable taken_;  // senders waiting for a queue place
  std::multimap<SteadyTime, std::shared_ptr<Timer>> due_;
  std::deque<std::shared_ptr<Timer>> ready_;
  std::size_t live_ = 0;
  bool threadRunning_ = false;
};

// --- Timer ---

Timer::Timer(std::shared_ptr<TimerScheduler> scheduler, std::shared_ptr<Scheduled> schedule,
             TimerCallback callback)
    : scheduler_(std::move(scheduler)),
      schedule_(std::move(schedule)),
      callback_(std::move(callback)),
      loop_(std::make_unique<LoopState>()) {}

Timer::~Timer() = default;

base::Result<std::shared_ptr<Timer>> Timer::Run() {
  std::shared_ptr<Timer> self = shared_from_this();
  if (scheduler_->Started(*this)) return self;
  Clock& clock = scheduler_->GetClock();
  const SystemTime sysNow = clock.SystemNow();
  const SteadyTime steadyNow = clock.SteadyNow();
  base::Result<Duration> first = schedule_->NextRun(sysNow);
  if (!first) return base::Fail(first.error());
  if (*first < Duration::zero()) return base::Fail(ErrNoNextRun());
  if (auto started = scheduler_->Start(self, sysNow, steadyNow, *first); !started) {
    return base::Fail(started.error());
  }
  return self;
}

bool Timer::IsRunning() const {
  std::shared_lock lock(rwLock_);
  return isRunning_;
}

bool Timer::setRunningIfIdle() {
  std::unique_lock lock(rwLock_);
  if (isRunning_) return false;
  isRunning_ = true;
  return true;
}

void Timer::setRunning(bool state) {
  std::unique_lock lock(rwLock_);
  isRunning_ = state;
}

void Timer::RefreshTimer() { scheduler_->Send(*this, TimerScheduler::Signal::kRefresh); }
void Timer::SkipWaiting() { scheduler_->Send(*this, TimerScheduler::Signal::kSkip); }
void Timer::Stop() { scheduler_->Send(*this, TimerScheduler::Signal::kQuit); }

// --- TimerManager ---

TimerManager::TimerManager(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), scheduler_(std::make_shared<TimerScheduler>(clock_)) {}

TimerManager::~TimerManager() {
  std::unordered_set<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard lock(lock_);
    timers.swap(timers_);
  }
  for (const auto& t : timers) t->Stop();
}

std::shared_ptr<Timer> TimerManager::NewTimer(std::shared_ptr<Scheduled> schedule,
                                              TimerCallback callback) {
  return std::shared_ptr<Timer>(new Timer(scheduler_, std::move(schedule), std::move(callback)));
}

std::shared_ptr<Timer> TimerManager::Register(std::shared_ptr<Scheduled> schedule,
                                              TimerCallback callback) {
  std::shared_ptr<Timer> timer = NewTimer(std::move(schedule), std::move(callback));
  std::lock_guard lock(lock_);
  timers_.insert(timer);
  return timer;
}

base::Result<std::shared_ptr<Timer>> TimerManager::CreateCronTimer(TimerCallback callback,
                                                                   std::string_view expression) {
  auto schedule = NewCronScheduled(expression, *clock_);
  if (!schedule) return base::Fail(schedule.error());
  return Register(std::move(*schedule), std::move(callback));
}

base::Result<std::shared_ptr<Timer>> TimerManager::CreateRateTimer(TimerCallback callback,
                                                                   std::string_view expression,
                                                                   SystemTime creationTime) {
  auto schedule = NewRateScheduled(expression, creationTime);
  if (!schedule) return base::Fail(schedule.error());
  return Register(std::move(*schedule), std::move(callback));
}

base::Result<std::shared_ptr<Timer>> TimerManager::CreateAtTimer(TimerCallback callback,
                                                                 std::string_view expression) {
  auto schedule = NewAtScheduled(expression);
  if (!schedule) return base::Fail(schedule.error());
  return Register(std::move(*schedule), std::move(callback));
}

base::Result<std::shared_ptr<Timer>> TimerManager::CreateTimerInNanoseconds(TimerCallback callback,
                                                                            Duration interval) {
  return Register(NewMutableScheduled(interval), std::move(callback));
}

base::Result<std::shared_ptr<Timer>> TimerManager::CreateTimerInSeconds(TimerCallback callback,
                                                                        int32_t seconds) {
  return CreateTimerInNanoseconds(std::move(callback),
                                  std::chrono::seconds(static_cast<int64_t>(seconds)));
}

void TimerManager::DeleteTimer(const std::shared_ptr<Timer>& timer) {
  if (!timer) return;
  timer->Stop();
  std::lock_guard lock(lock_);
  timers_.erase(timer);
}

// --- the process's manager ---

namespace {
std::atomic<TimerManager*> _timerManager{nullptr};
std::mutex _timerManagerInitLock;
}  // namespace

base::Result<void> InitTimerManager() {
  if (_timerManager.load(std::memory_order_acquire) != nullptr) return {};
  std::lock_guard lock(_timerManagerInitLock);
  if (_timerManager.load(std::memory_order_relaxed) == nullptr) {
    // Lives as long as the process: timers may still run while it exits.
    _timerManager.store(new TimerManager(), std::memory_order_release);
  }
  return {};
}

TimerManager* GetTimerManager() { return _timerManager.load(std::memory_order_acquire); }

}  // namespace morvex::timermanager
