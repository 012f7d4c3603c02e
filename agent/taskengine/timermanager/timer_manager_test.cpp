#include "agent/taskengine/timermanager/timer_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/taskengine/timermanager/test_time.h"
#include "base/wraptask.h"

namespace morvex::timermanager {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Seconds = std::vector<int64_t>;

constexpr auto kDeadline = std::chrono::seconds(20);

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits for a condition nothing signals (thread exits, a flag of the timer).
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True when f returned within the deadline (f runs on a thread of its own).
bool ReturnsPromptly(std::function<void()> f) {
  auto done = std::async(std::launch::async, std::move(f));
  return done.wait_for(kDeadline) == std::future_status::ready;
}

// The fake-clock times (seconds from the test's start) at which callbacks began.
class Runs {
 public:
  void Add(int64_t at) {
    std::lock_guard lock(mu_);
    times_.push_back(at);
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return times_.size() >= n; });
  }
  Seconds Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Seconds times_;
};

// Holds callbacks until opened (and gives up after the deadline, so a failing test ends).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

const SystemTime kStart = Utc("2029-12-31T22:30:00");

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runtimes (sanitizers) may start a helper thread of their own with the first thread.
    std::thread([] {}).join();
    baseline_ = ThreadCount();
    clock_ = std::make_shared<FakeClock>(kStart);
    manager_ = std::make_unique<TimerManager>(clock_);
  }

  void TearDown() override { Finish(); }

  // Deletes every timer, lets held callbacks go and waits until no thread of ours is
  // left: afterwards no further run can start, so recorded runs are final.
  void Finish() {
    manager_.reset();
    gate_.Open();
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }))
        << "threads left behind: " << ThreadCount() - baseline_;
  }

  // Moves fake time once the scheduler has handled everything due, and waits until it
  // has handled what became due (unless no started timer is left to wait for).
  void Advance(Duration d, bool timersLeft = true) {
    ASSERT_TRUE(clock_->WaitForSleepers());
    clock_->Advance(d);
    if (timersLeft) {
      ASSERT_TRUE(clock_->WaitForSleepers());
    }
  }
  void Settle() { ASSERT_TRUE(clock_->WaitForSleepers()); }

  int64_t Now() {
    return std::chrono::duration_cast<seconds>(clock_->SystemNow() - kStart).count();
  }

  // A callback that records its start; the first `held` runs wait for the gate.
  TimerCallback Recording(Runs& runs, int held = 0) {
    auto count = std::make_shared<std::atomic<int>>(0);
    return [this, &runs, held, count] {
      runs.Add(Now());
      if (count->fetch_add(1) < held) gate_.Wait();
    };
  }

  // Waits for the n-th run to have begun and then ended, so that the next due time does
  // not find the timer still busy.
  void Ran(Runs& runs, std::size_t n, const std::shared_ptr<Timer>& timer) {
    ASSERT_TRUE(runs.WaitFor(n));
    ASSERT_TRUE(Eventually([&] { return !timer->IsRunning(); }));
  }

  std::shared_ptr<Timer> Start(base::Result<std::shared_ptr<Timer>> created) {
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return nullptr;
    auto started = (*created)->Run();
    EXPECT_TRUE(started) << started.error().Message();
    return *created;
  }

  static MutableScheduled& Mutable(const std::shared_ptr<Timer>& t) {
    return *std::dynamic_pointer_cast<MutableScheduled>(t->Schedule());
  }

  int baseline_ = 0;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<TimerManager> manager_;
  Gate gate_;
};

TEST_F(TimerTest, MutableTimerRunsAtOnceThenEveryInterval) {
  Runs now, later;
  auto first = Start(manager_->CreateTimerInSeconds(Recording(now), 10));
  auto created = manager_->CreateTimerInSeconds(Recording(later), 10);
  ASSERT_TRUE(created);
  Mutable(*created).NotImmediately();
  auto second = Start(created);
  Ran(now, 1, first);
  Advance(seconds(10));
  Ran(now, 2, first);
  Ran(later, 1, second);
  Advance(seconds(10));
  Ran(now, 3, first);
  Ran(later, 2, second);
  Finish();
  EXPECT_EQ(now.Times(), (Seconds{0, 10, 20}));
  EXPECT_EQ(later.Times(), (Seconds{10, 20}));
}

TEST_F(TimerTest, SlowCallbackIsSkippedNotStacked) {
  // Interval 10 s, the first run takes 25 s: the runs due at 10 s and 20 s are skipped.
  Runs runs;
  auto timer = Start(manager_->CreateTimerInSeconds(Recording(runs, 1), 10));
  ASSERT_TRUE(runs.WaitFor(1));
  Advance(seconds(10));
  Advance(seconds(10));
  EXPECT_TRUE(timer->IsRunning());
  Advance(seconds(5));
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return !timer->IsRunning(); }));
  Advance(seconds(5));
  ASSERT_TRUE(runs.WaitFor(2));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{0, 30}));
}

TEST_F(TimerTest, SkipWaitingRunsNowUnlessBusyAndRestartsTheInterval) {
  Runs runs;
  auto timer = Start(manager_->CreateTimerInSeconds(Recording(runs, 1), 10));
  ASSERT_TRUE(runs.WaitFor(1));
  Advance(seconds(3));
  timer->SkipWaiting();  // still running: skipped, but the interval starts again
  Settle();
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return !timer->IsRunning(); }));
  Advance(seconds(10));  // 13 s
  Ran(runs, 2, timer);
  Advance(seconds(2));  // 15 s
  timer->SkipWaiting();
  Ran(runs, 3, timer);
  Settle();
  Advance(seconds(10));  // 25 s
  ASSERT_TRUE(runs.WaitFor(4));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{0, 13, 15, 25}));
}

TEST_F(TimerTest, SetIntervalAndRefreshRestartTheWaitFromTheRefresh) {
  Runs runs;
  auto timer = Start(manager_->CreateTimerInSeconds(Recording(runs), 10));
  Ran(runs, 1, timer);
  Advance(seconds(4));
  Mutable(timer).SetInterval(seconds(20));
  timer->RefreshTimer();
  Settle();
  Advance(seconds(10));  // 14 s: the old interval would have fired at 10 s
  Advance(seconds(10));  // 24 s
  ASSERT_TRUE(runs.WaitFor(2));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{0, 24}));
}

TEST_F(TimerTest, RefreshKeepsTheGridOfRateAndCronTimers) {
  Runs rate, cron;
  // The grid of rate(1h) from 22:00 and the full hours both next fall on 23:00.
  auto rateTimer =
      Start(manager_->CreateRateTimer(Recording(rate), "rate(1h)", Utc("2029-12-31T22:00:00")));
  auto cronTimer = Start(manager_->CreateCronTimer(Recording(cron), "0 0 * * * ? * UTC"));
  Advance(minutes(10));
  rateTimer->RefreshTimer();
  cronTimer->RefreshTimer();
  Settle();
  Advance(minutes(20));
  Ran(rate, 1, rateTimer);
  Ran(cron, 1, cronTimer);
  Advance(minutes(60));
  ASSERT_TRUE(rate.WaitFor(2));
  ASSERT_TRUE(cron.WaitFor(2));
  Finish();
  EXPECT_EQ(rate.Times(), (Seconds{1800, 5400}));
  EXPECT_EQ(cron.Times(), (Seconds{1800, 5400}));
}

TEST_F(TimerTest, AtTimerRunsOnceThenItsLoopEndsAndSignalsDoNotBlock) {
  Runs runs;
  auto timer = Start(manager_->CreateAtTimer(Recording(runs), "at(2029-12-31T23:30:00)"));
  Advance(hours(1), /*timersLeft=*/false);
  ASSERT_TRUE(runs.WaitFor(1));
  // The loop has ended: the scheduler thread goes while the timer is still registered.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));
  EXPECT_TRUE(ReturnsPromptly([&] {
    for (int i = 0; i < 2; ++i) {
      timer->RefreshTimer();
      timer->SkipWaiting();
      timer->Stop();
      manager_->DeleteTimer(timer);
    }
  }));
  ASSERT_TRUE(timer->Run());
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{3600}));
}

TEST_F(TimerTest, AtTimerWhoseInstantPassedFailsToRun) {
  Runs runs;
  auto created = manager_->CreateAtTimer(Recording(runs), "2029-12-31T22:29:59");
  ASSERT_TRUE(created) << "creation does not look at the clock";
  auto started = (*created)->Run();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(ErrAtExpressionExpired()));
  Finish();
  EXPECT_TRUE(runs.Times().empty());
}

TEST_F(TimerTest, CronTimerEndsAfterItsLastInstant) {
  Runs runs;
  auto timer = Start(manager_->CreateCronTimer(Recording(runs), "0 0 0 1 1 ? 2030 UTC"));
  auto schedule = std::dynamic_pointer_cast<CronScheduled>(timer->Schedule());
  ASSERT_NE(schedule, nullptr);
  EXPECT_FALSE(schedule->NoNextRun());
  Advance(minutes(90), /*timersLeft=*/false);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));
  EXPECT_TRUE(schedule->NoNextRun());
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{5400}));

  auto expired = TimerManager(clock_).CreateCronTimer([] {}, "0 0 0 1 1 ? 2029 UTC");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrCronExpressionExpired()));
}

TEST_F(TimerTest, DeleteReturnsAtOnceWhileTheCallbackRunsAndTheRunFinishes) {
  Runs runs;
  std::atomic<bool> finished{false};
  auto timer = Start(manager_->CreateTimerInSeconds(
      [&] {
        runs.Add(Now());
        gate_.Wait();
        finished = true;
      },
      10));
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_TRUE(ReturnsPromptly([&] { manager_->DeleteTimer(timer); }));
  EXPECT_TRUE(timer->IsRunning());
  EXPECT_FALSE(finished);
  gate_.Open();
  EXPECT_TRUE(Eventually([&] { return finished.load() && !timer->IsRunning(); }));
  clock_->Advance(seconds(30));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{0}));
}

TEST_F(TimerTest, CallbacksOfDifferentTimersRunInParallel) {
  // Each callback waits until both have started: they can only meet if they overlap.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::atomic<int> met{0};
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    if (cv.wait_for(lock, kDeadline, [&] { return entered >= 2; })) ++met;
  };
  auto a = Start(manager_->CreateTimerInSeconds(meet, 60));
  auto b = Start(manager_->CreateTimerInSeconds(meet, 60));
  EXPECT_TRUE(Eventually([&] { return met.load() == 2; }));
}

TEST_F(TimerTest, FailingCallbackGoesToTheCrashGuardAndTheTimerGoesOn) {
  std::promise<std::string> caught;
  base::PanicHandler previous = base::SetDefaultPanicHandler(
      [&](const std::string& failure, const std::string&) { caught.set_value(failure); });
  Runs runs;
  auto count = std::make_shared<std::atomic<int>>(0);
  testing::internal::CaptureStderr();
  auto timer = Start(manager_->CreateTimerInSeconds(
      [&, count] {
        runs.Add(Now());
        if (count->fetch_add(1) == 0) throw std::runtime_error("boom");
      },
      10));
  auto failure = caught.get_future();
  ASSERT_EQ(failure.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(failure.get(), "boom");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("panic: boom"));
  base::SetDefaultPanicHandler(previous);
  ASSERT_TRUE(Eventually([&] { return !timer->IsRunning(); }));
  Advance(seconds(10));
  ASSERT_TRUE(runs.WaitFor(2));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{0, 10}));
}

TEST_F(TimerTest, MutableIntervalsAtTheirLimits) {
  auto zero = manager_->CreateTimerInNanoseconds([] {}, Duration::zero());
  ASSERT_TRUE(zero) << "creation never fails";
  auto started = (*zero)->Run();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "cannot set interval time with 0");

  auto never = manager_->CreateTimerInSeconds([] {}, -1);
  ASSERT_TRUE(never);
  Mutable(*never).NotImmediately();
  started = (*never)->Run();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(ErrNoNextRun()));

  auto wide = manager_->CreateTimerInSeconds([] {}, INT32_MAX);
  ASSERT_TRUE(wide);
  EXPECT_EQ(Mutable(*wide).Interval(), seconds(int64_t{INT32_MAX}));

  // A negative interval: one run at once, then the loop ends.
  Runs once;
  Start(manager_->CreateTimerInSeconds(Recording(once), -1));
  ASSERT_TRUE(once.WaitFor(1));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));

  // Setting 0 on a running timer ends its loop rather than firing without pause.
  Runs stopped;
  auto timer = Start(manager_->CreateTimerInSeconds(Recording(stopped), 10));
  ASSERT_TRUE(stopped.WaitFor(1));
  Settle();
  Mutable(timer).SetInterval(Duration::zero());
  timer->RefreshTimer();
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));
  clock_->Advance(seconds(30));
  Finish();
  EXPECT_EQ(once.Times(), (Seconds{0}));
  EXPECT_EQ(stopped.Times(), (Seconds{0}));
}

TEST_F(TimerTest, WallClockSetBackDoesNotMakeACronTimerFireEarlyOrTwice) {
  Runs runs;
  auto timer = Start(manager_->CreateCronTimer(Recording(runs), "0 * * * * ? * UTC"));
  Settle();
  clock_->SetSystemTime(Utc("2029-12-31T22:29:50"));
  Advance(seconds(60));  // the countdown ends with the wall clock at 22:30:50
  Advance(seconds(10));  // 22:31:00
  ASSERT_TRUE(runs.WaitFor(1));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{60}));  // 22:31:00 on the wall clock
}

// The wall clock set back 30 days under an every-minute cron timer: the timer follows the
// clock's new minutes at once, and the ones after a correction too.
TEST_F(TimerTest, CronTimerFollowsAWallClockSetBackFarAndItsCorrection) {
  for (bool corrected : {false, true}) {
    SCOPED_TRACE(corrected ? "corrected" : "left set back");
    Runs runs;
    auto timer = Start(manager_->CreateCronTimer(Recording(runs), "0 * * * * ? * UTC"));
    Settle();
    const SystemTime real = clock_->SystemNow();
    clock_->SetSystemTime(real - hours(24 * 30));
    // The first countdown ends before the wall clock's 22:31:00: no run, the next minute
    // of the clock becomes due.
    Advance(minutes(1));
    if (corrected) clock_->SetSystemTime(real + minutes(1));
    for (std::size_t n = 1; n <= 120; ++n) {
      Advance(minutes(1));
      Ran(runs, n, timer);
    }
    manager_->DeleteTimer(timer);
    EXPECT_EQ(runs.Times().size(), 120u);
  }
}

// An at instant whose wall clock was set back: the timer keeps reading the clock at least
// once a minute, so a correction brings the run back within a minute.
TEST_F(TimerTest, AtTimerRunsSoonAfterASetBackClockIsCorrected) {
  Runs runs;
  auto timer = Start(manager_->CreateAtTimer(Recording(runs), "at(2029-12-31T23:30:00)"));
  Settle();
  clock_->SetSystemTime(kStart - hours(24 * 30));
  Advance(hours(1));  // the countdown ends a month early on the wall clock
  Advance(minutes(5));
  EXPECT_THAT(runs.Times(), ::testing::IsEmpty());
  clock_->SetSystemTime(Utc("2029-12-31T23:35:00"));
  Advance(minutes(1), false);  // the run ends the timer
  ASSERT_TRUE(runs.WaitFor(1));
  Finish();
  EXPECT_EQ(runs.Times(), (Seconds{66 * 60}));
}

TEST_F(TimerTest, IdleTimersShareOneThread) {
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < 200; ++i) {
    auto created = manager_->CreateTimerInSeconds([] {}, 3600);
    ASSERT_TRUE(created);
    Mutable(*created).NotImmediately();
    timers.push_back(Start(created));
  }
  Settle();
  EXPECT_LE(ThreadCount(), baseline_ + 1);
  for (const auto& t : timers) manager_->DeleteTimer(t);
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= baseline_; }));
}

TEST(TimerManagerSingletonTest, InitTwiceLeavesOneManager) {
  ASSERT_TRUE(InitTimerManager());
  TimerManager* first = GetTimerManager();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(InitTimerManager());
  EXPECT_EQ(GetTimerManager(), first);
}

}  // namespace
}  // namespace morvex::timermanager
