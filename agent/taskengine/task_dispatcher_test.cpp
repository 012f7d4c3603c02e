#include "agent/taskengine/task_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/wraptask.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"

namespace morvex::taskengine {
namespace {

using namespace std::chrono_literals;

void SetLimit(int limit) {
  ASSERT_TRUE(flagging::UpdateConfigRuntime(
      log::GetLogger(), {flagging::kTaskConcurrencyHardLimit, std::to_string(limit)}));
}

// Jobs that record when they start and wait until the test lets them end.
class Jobs {
 public:
  TaskFunction Make(int id) {
    return [this, id] {
      std::unique_lock lock(mu_);
      started_.push_back(id);
      running_++;
      peak_ = std::max(peak_, running_);
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ > 0; });
      released_--;
      running_--;
      finished_++;
      cv_.notify_all();
    };
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  // Waits until at least n jobs have started; false at the deadline.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_.size() >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return finished_ >= n; });
  }
  // Whether more than n jobs start within a short time (nothing should).
  bool StartsBeyond(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 300ms, [&] { return started_.size() > n; });
  }
  std::vector<int> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> started_;
  std::vector<std::thread::id> threads_;
  int running_ = 0, peak_ = 0, released_ = 0, finished_ = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLimit(500); }
};

TEST_F(DispatcherTest, RunsInQueueOrderNeverMoreThanTheLimitReusingWorkers) {
  SetLimit(2);
  Jobs jobs;
  taskDispatcher pool;
  EXPECT_EQ(pool.MaxConcurrency(), 2);
  for (int i = 1; i <= 5; ++i) pool.PutTask(jobs.Make(i));
  ASSERT_TRUE(jobs.WaitStarted(2));
  EXPECT_FALSE(jobs.StartsBeyond(2));
  EXPECT_EQ(pool.Concurrency(), 2);

  jobs.Release(1);
  ASSERT_TRUE(jobs.WaitStarted(3));
  auto threads = jobs.Threads();
  // The third job runs on the worker whose job ended (one of the first two).
  EXPECT_TRUE(threads[2] == threads[0] || threads[2] == threads[1]);
  // Each ended job frees one slot, so the rest start one by one in queue order.
  jobs.Release(1);
  ASSERT_TRUE(jobs.WaitStarted(4));
  jobs.Release(1);
  ASSERT_TRUE(jobs.WaitStarted(5));
  jobs.Release(2);
  ASSERT_TRUE(jobs.WaitFinished(5));
  auto started = jobs.Started();
  // The first two start at once, on two workers, in either order.
  EXPECT_EQ(std::min(started[0], started[1]), 1);
  EXPECT_EQ(std::max(started[0], started[1]), 2);
  EXPECT_EQ(std::vector<int>(started.begin() + 2, started.end()), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(jobs.Peak(), 2);
}

TEST_F(DispatcherTest, ARaisedLimitTakesEffectAtTheNextPutTask) {
  SetLimit(0);
  Jobs jobs;
  taskDispatcher pool;
  pool.PutTask(jobs.Make(1));
  pool.PutTask(jobs.Make(2));
  EXPECT_FALSE(jobs.StartsBeyond(0)) << "limit 0: nothing starts";
  SetLimit(-5);
  pool.PutTask(jobs.Make(3));
  EXPECT_FALSE(jobs.StartsBeyond(0)) << "a negative limit starts nothing either";

  SetLimit(1);
  EXPECT_FALSE(jobs.StartsBeyond(0)) << "the loop learns of the new limit only when woken";
  pool.PutTask(jobs.Make(4));
  ASSERT_TRUE(jobs.WaitStarted(1));
  jobs.Release(4);
  ASSERT_TRUE(jobs.WaitFinished(4));
  EXPECT_EQ(jobs.Started(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(jobs.Peak(), 1);
}

// While no thread can be had, for the loop or for a worker, queued jobs wait, none lost
// and none run out of order; once threads come back they run: a missing loop is started
// by the next PutTask, a missing worker by the loop's next try.
TEST_F(DispatcherTest, JobsWaitWhileNoThreadCanBeHadAndRunInOrderAfterwards) {
  struct Case {
    const char* missing;
    bool failFromTheStart;  // the pool itself is made while starts fail
  };
  for (const Case& c : {Case{"loop", true}, Case{"worker", false}}) {
    SCOPED_TRACE(c.missing);
    SetLimit(1);
    Jobs jobs;
    base::FailTaskStartsForTest(c.failFromTheStart);
    taskDispatcher pool;
    base::FailTaskStartsForTest(true);
    pool.PutTask(jobs.Make(1));
    pool.PutTask(jobs.Make(2));
    EXPECT_FALSE(jobs.StartsBeyond(0));
    EXPECT_EQ(pool.Concurrency(), 0);
    base::FailTaskStartsForTest(false);
    if (c.failFromTheStart) {
      EXPECT_FALSE(jobs.StartsBeyond(0)) << "nothing wakes a pool without its loop";
      pool.PutTask(jobs.Make(3));
    }
    const int all = c.failFromTheStart ? 3 : 2;
    jobs.Release(all);
    ASSERT_TRUE(jobs.WaitFinished(all));
    std::vector<int> order(all);
    for (int i = 0; i < all; ++i) order[i] = i + 1;
    EXPECT_EQ(jobs.Started(), order);
  }
}

}  // namespace
}  // namespace morvex::taskengine
