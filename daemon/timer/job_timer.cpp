#include "daemon/timer/job_timer.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/wraptask.h"

namespace morvex::daemon {

using base::Duration;
using base::SteadyTime;
using base::SystemTime;

namespace {

std::atomic<std::size_t> runningThreads{0};

struct ScheduledJob {
  SteadyTime due;
  std::optional<Duration> repeat;
  std::function<void()> action;
  JobGuard guard;
};

struct AddJob {
  ScheduledJob job;
};
struct StopTimer {};
using TimerMessage = std::variant<AddJob, StopTimer>;

// Later dues sink: the heap's root is the earliest job.
bool LaterDue(const ScheduledJob& a, const ScheduledJob& b) { return a.due > b.due; }

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// a + b and a - b, held at the ends of the range (32-bit builds have no wider integer).
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t diff;
  if (__builtin_sub_overflow(a, b, &diff)) return b < 0 ? kMax : kMin;
  return diff;
}

SteadyTime Later(SteadyTime t, int64_t nanoseconds) {
  return SteadyTime(Duration(SaturatingAdd(t.time_since_epoch().count(), nanoseconds)));
}

// The first point due + k * repeat (k >= 1, repeat > 0) later than now.
SteadyTime NextOnGrid(SteadyTime due, Duration repeat, SteadyTime now) {
  const int64_t step = repeat.count();
  int64_t k = 1;
  if (now >= due) {
    k = SaturatingSub(now.time_since_epoch().count(), due.time_since_epoch().count()) / step + 1;
  }
  int64_t span;
  if (__builtin_mul_overflow(k, step, &span)) span = kMax;
  return Later(due, span);
}

class ThreadCount {
 public:
  ThreadCount() { runningThreads.fetch_add(1); }
  ~ThreadCount() { runningThreads.fetch_sub(1); }
};

}  // namespace

struct TimerState {
  TimerState(std::size_t capacity, std::shared_ptr<base::Clock> clock)
      : clock(std::move(clock)), capacity(capacity) {
    pending.reserve(capacity);
  }

  base::Chan<TimerMessage> messages{base::Chan<TimerMessage>::kUnbounded};
  const std::shared_ptr<base::Clock> clock;
  const std::size_t capacity;
  // Set when the handle is destroyed: no pass that starts later runs a job.
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> taken{0};

  // The pending list, between the dispatch and the scheduler thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimerMessage> pending;
};

namespace {

void Send(TimerState& state, TimerMessage message) {
  state.sent.fetch_add(1);
  if (!state.messages.Send(std::move(message))) base::Panic("the timer's dispatch thread ended");
}

void DispatchLoop(const std::shared_ptr<TimerState>& state) {
  ThreadCount count;
  while (auto message = state->messages.Recv()) {
    std::lock_guard lock(state->mu);
    const bool stop = std::holds_alternative<StopTimer>(*message);
    if (stop) {
      // Dropped jobs are destroyed unrun; their guard copies clear their flags.
      state->taken.fetch_add(state->pending.size());
      state->pending.clear();
    }
    state->pending.push_back(std::move(*message));
    state->clock->Wake(state->cv);
    if (stop) return;
  }
}

void SchedulerLoop(const std::shared_ptr<TimerState>& state) {
  ThreadCount count;
  pthread_setname_np(pthread_self(), "Timer thread");
  std::vector<ScheduledJob> heap;
  heap.reserve(state->capacity);
  std::vector<TimerMessage> taken;
  taken.reserve(state->capacity);
  base::Clock& clock = *state->clock;
  std::unique_lock lock(state->mu);
  while (true) {
    taken.swap(state->pending);
    state->taken.fetch_add(taken.size());
    bool stopped = false;
    for (TimerMessage& message : taken) {
      if (std::holds_alternative<StopTimer>(message)) {
        stopped = true;
        break;
      }
      heap.push_back(std::move(std::get<AddJob>(message).job));
      std::push_heap(heap.begin(), heap.end(), LaterDue);
    }
    taken.clear();
    if (stopped || state->stopping.load()) break;

    SteadyTime wake = SteadyTime::max();
    while (!heap.empty()) {
      const SteadyTime now = clock.SteadyNow();
      if (heap.front().due > now) {
        wake = heap.front().due;
        break;
      }
      std::pop_heap(heap.begin(), heap.end(), LaterDue);
      ScheduledJob job = std::move(heap.back());
      heap.pop_back();
      if (!job.guard.should_run()) continue;
      job.action();
      if (job.repeat && *job.repeat > Duration::zero()) {
        job.due = NextOnGrid(job.due, *job.repeat, clock.SteadyNow());
        heap.push_back(std::move(job));
        std::push_heap(heap.begin(), heap.end(), LaterDue);
      }
    }
    clock.WaitUntil(lock, state->cv, wake);
  }
  lock.unlock();
  // Queued jobs are destroyed unrun as the heap goes; their flags are cleared.
}

}  // namespace

JobGuard& JobGuard::operator=(JobGuard&& other) noexcept {
  if (this != &other) {
    Release();
    should_run_ = std::move(other.should_run_);
    keep_on_destroy_ = other.keep_on_destroy_;
  }
  return *this;
}

void JobGuard::Release() {
  if (should_run_ && !keep_on_destroy_) should_run_->store(false);
  should_run_.reset();
}

JobTimer& JobTimer::operator=(JobTimer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

JobTimer::~JobTimer() { Stop(); }

void JobTimer::Stop() {
  if (!state_) return;
  state_->stopping.store(true);
  Send(*state_, StopTimer{});
  state_->messages.Close();
  state_.reset();
}

uint64_t JobTimer::InFlightForTest() const { return state_->sent.load() - state_->taken.load(); }

JobTimer create_timer(std::size_t capacity, std::shared_ptr<base::Clock> clock) {
  auto state = std::make_shared<TimerState>(capacity, std::move(clock));
  JobTimer timer(state);
  for (auto loop : {DispatchLoop, SchedulerLoop}) {
    if (auto started = base::StartWithDefaultPanicHandler([state, loop] { loop(state); });
        !started) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              started.error().Message());
    }
  }
  return timer;
}

JobGuard schedule_at(JobTimer& timer, SystemTime due, std::optional<Duration> repeat,
                     std::function<void()> action) {
  TimerState& state = *timer.state_;
  const int64_t fromNow = SaturatingSub(due.time_since_epoch().count(),
                                        state.clock->SystemNow().time_since_epoch().count());
  JobGuard guard(std::make_shared<std::atomic<bool>>(true));
  ScheduledJob job{Later(state.clock->SteadyNow(), fromNow), repeat, std::move(action),
                   guard.Share()};
  Send(state, AddJob{std::move(job)});
  return guard;
}

JobGuard schedule_after(JobTimer& timer, Duration delay, std::function<void()> action) {
  TimerState& state = *timer.state_;
  JobGuard guard(std::make_shared<std::atomic<bool>>(true));
  ScheduledJob job{Later(state.clock->SteadyNow(), delay.count()), std::nullopt, std::move(action),
                   guard.Share()};
  Send(state, AddJob{std::move(job)});
  return guard;
}

std::size_t RunningTimerThreadsForTest() { return runningThreads.load(); }

}  // namespace morvex::daemon
