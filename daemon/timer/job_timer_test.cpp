#include "daemon/timer/job_timer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvex::daemon {
namespace {

using namespace std::chrono_literals;
using base::SystemTime;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs of the callbacks, in order.
class Runs {
 public:
  std::function<void()> Job(std::string name) {
    return [this, name] { Add(name); };
  }
  void Add(const std::string& name) {
    std::lock_guard lock(mu_);
    runs_.push_back(name);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(runs_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> runs_;
};

// A gate a callback waits at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class JobTimerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return RunningTimerThreadsForTest() == 0; }))
        << "timer threads still run after their timers were destroyed";
  }

  // Waits until the scheduler took every message and sleeps with nothing left that is due.
  void Settle(const JobTimer& timer) {
    ASSERT_TRUE(Eventually([&] { return timer.InFlightForTest() == 0; }));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }

  SystemTime Now() { return clock_->SystemNow(); }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(SystemTime(std::chrono::hours(480000)));
  Runs runs_;
};

TEST_F(JobTimerTest, OverdueAndEqualDueJobsRunInTheSamePass) {
  JobTimer timer = create_timer(32, clock_);
  auto late = schedule_at(timer, Now() - 1h, std::nullopt, runs_.Job("late"));
  auto a = schedule_at(timer, Now(), std::nullopt, runs_.Job("now"));
  auto b = schedule_at(timer, Now(), std::nullopt, runs_.Job("now"));
  auto later = schedule_at(timer, Now() + 1s, std::nullopt, runs_.Job("later"));
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"late", "now", "now"}));
  EXPECT_FALSE(late.should_run()) << "a finished one-shot job clears its flag";
  clock_->Advance(999ms);
  Settle(timer);
  EXPECT_TRUE(runs_.Take().empty());
  clock_->Advance(1ms);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"later"}));
}

TEST_F(JobTimerTest, ScheduleAfterCountsFromNow) {
  JobTimer timer = create_timer(32, clock_);
  auto guard = schedule_after(timer, 20s, runs_.Job("check"));
  clock_->Advance(19s);
  Settle(timer);
  EXPECT_TRUE(runs_.Take().empty());
  clock_->Advance(1s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"check"}));
}

TEST_F(JobTimerTest, CancelledJobNeverRunsAndIsDestroyedWhenDue) {
  JobTimer timer = create_timer(32, clock_);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::optional<JobGuard> guard =
      schedule_at(timer, Now() + 10s, 10s, [this, token] { runs_.Add("cancelled"); });
  token.reset();
  Settle(timer);
  guard.reset();
  EXPECT_FALSE(watch.expired()) << "the job waits in the queue until due";
  clock_->Advance(10s);
  Settle(timer);
  EXPECT_TRUE(runs_.Take().empty());
  EXPECT_TRUE(watch.expired());
}

TEST_F(JobTimerTest, RepeatingJobKeepsItsGridAndALateRunHappensOnce) {
  JobTimer timer = create_timer(32, clock_);
  int count = 0;
  auto guard = schedule_at(timer, Now() + 10s, 10s, [&count, this] {
    runs_.Add("run " + std::to_string(++count));  // the same callable every time
  });
  clock_->Advance(10s);
  Settle(timer);
  clock_->Advance(10s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"run 1", "run 2"}));

  // 25 s late at t = 55: one run now, the next at the grid point t = 60.
  clock_->Advance(35s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"run 3"}));
  clock_->Advance(4s);
  Settle(timer);
  EXPECT_TRUE(runs_.Take().empty());
  clock_->Advance(1s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"run 4"}));

  // An hour behind an interval of 15 minutes: once, not five times.
  clock_->Advance(3600s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"run 5"}));
  EXPECT_TRUE(guard.should_run());
}

TEST_F(JobTimerTest, WallClockStepsNeitherDelayNorReplayJobs) {
  JobTimer timer = create_timer(32, clock_);
  const SystemTime start = Now();
  auto once = schedule_at(timer, start + 100s, std::nullopt, runs_.Job("once"));
  auto every = schedule_at(timer, start + 60s, 60s, runs_.Job("every"));
  Settle(timer);
  clock_->SetSystemTime(start + 2h);
  Settle(timer);
  EXPECT_TRUE(runs_.Take().empty()) << "a step forward runs nothing early";
  clock_->SetSystemTime(start - 2h);
  clock_->Advance(60s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"every"})) << "a step back delays nothing";
  clock_->Advance(40s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"once"}));
  clock_->Advance(20s);
  Settle(timer);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"every"}));
}

TEST_F(JobTimerTest, SchedulingNeverBlocksWhileACallbackRuns) {
  JobTimer timer = create_timer(32, clock_);
  Gate gate;
  auto blocking = schedule_at(timer, Now(), std::nullopt, [&gate] { gate.Arrive(); });
  ASSERT_TRUE(gate.WaitArrived());
  std::vector<JobGuard> guards;
  for (int i = 0; i < 1000; ++i) {
    guards.push_back(schedule_after(timer, 0s, runs_.Job("queued")));
  }
  // A callback may schedule on its own timer.
  std::optional<JobGuard> inner;
  auto outer =
      schedule_after(timer, 0s, [&] { inner = schedule_after(timer, 0s, runs_.Job("inner")); });
  gate.Open();
  Settle(timer);
  Settle(timer);
  auto runs = runs_.Take();
  ASSERT_EQ(runs.size(), 1001u);
  EXPECT_EQ(runs.back(), "inner");
}

TEST_F(JobTimerTest, DestroyingTheTimerMidCallbackFinishesThePassOnly) {
  auto timer = std::make_unique<JobTimer>(create_timer(32, clock_));
  Gate gate;
  auto first = schedule_at(*timer, Now() + 1s, std::nullopt, [&] {
    gate.Arrive();
    runs_.Add("first");
  });
  auto samePass = schedule_at(*timer, Now() + 2s, std::nullopt, runs_.Job("same pass"));
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto queued = schedule_at(*timer, Now() + 1h, 1h, [token, this] { runs_.Add("queued"); });
  token.reset();
  Settle(*timer);
  clock_->Advance(2s);
  ASSERT_TRUE(gate.WaitArrived());
  auto sentMeanwhile = schedule_at(*timer, Now(), std::nullopt, runs_.Job("sent meanwhile"));
  timer.reset();
  gate.Open();
  ASSERT_TRUE(Eventually([] { return RunningTimerThreadsForTest() == 0; }));
  clock_->Advance(2h);
  EXPECT_EQ(runs_.Take(), (std::vector<std::string>{"first", "same pass"}));
  EXPECT_TRUE(watch.expired()) << "queued jobs are destroyed unrun";
  EXPECT_FALSE(queued.should_run());
  EXPECT_FALSE(sentMeanwhile.should_run());
}

TEST_F(JobTimerTest, QueuedJobsAreDestroyedUnrunWhenTheTimerEnds) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::optional<JobGuard> guard;
  {
    JobTimer timer = create_timer(32, clock_);
    guard = schedule_at(timer, Now() + 1h, std::nullopt, [token, this] { runs_.Add("x"); });
    token.reset();
    Settle(timer);
  }
  ASSERT_TRUE(Eventually([] { return RunningTimerThreadsForTest() == 0; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(guard->should_run());
  EXPECT_TRUE(runs_.Take().empty());
}

int ThreadsNamed(const std::string& name) {
  int named = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      std::string comm;
      std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
      if (comm == name) ++named;
    }
    ::closedir(d);
  }
  return named;
}

TEST_F(JobTimerTest, TheSchedulerThreadIsNamed) {
  JobTimer timer = create_timer();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("Timer thread") == 1; }));
}

}  // namespace
}  // namespace morvex::daemon
