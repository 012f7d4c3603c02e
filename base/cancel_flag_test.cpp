#include "base/cancel_flag.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/atomicutil.h"

namespace morvex::base {
namespace {

using namespace std::chrono_literals;

TEST(CancelFlagTest, StatesAndLatestSetWins) {
  auto flag = NewChanneledCancelFlag();
  EXPECT_EQ(flag->GetState(), State::kNotSet);
  EXPECT_FALSE(flag->WaitFor(10ms, nullptr));  // never set: a wait does not end

  flag->Set(State::kCanceled);
  EXPECT_TRUE(flag->Canceled());
  EXPECT_EQ(flag->Wait(), State::kCanceled);

  flag->Set(State::kCompleted);  // a second release must not fail
  EXPECT_EQ(flag->Wait(), State::kCompleted);
  EXPECT_FALSE(flag->Canceled());
  EXPECT_FALSE(flag->ShutDown());
  flag->Set(State::kShutDown);
  EXPECT_TRUE(flag->ShutDown());
}

TEST(CancelFlagTest, OneSetReleasesEveryWaiter) {
  auto flag = NewChanneledCancelFlag();
  std::vector<std::thread> waiters;
  std::vector<State> seen(5, State::kNotSet);
  for (size_t i = 0; i < seen.size(); ++i) {
    waiters.emplace_back([&, i] { seen[i] = flag->Wait(); });
  }
  flag->Set(State::kCompleted);
  for (auto& t : waiters) t.join();
  for (State s : seen) EXPECT_EQ(s, State::kCompleted);
}

TEST(AtomicTest, CompareAndSwapAndCounter) {
  AtomicBoolean b;
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.IsSet());
  EXPECT_FALSE(b.CompareAndSwap(false, true));
  EXPECT_TRUE(b.IsSet());
  b.Clear();
  EXPECT_FALSE(b.IsSet());

  AtomicInt32 n;
  std::vector<std::thread> adders;
  for (int i = 0; i < 8; ++i) {
    adders.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) n.Add(1);
    });
  }
  for (auto& t : adders) t.join();
  EXPECT_EQ(n.Load(), 8000);
  EXPECT_EQ(n.Add(-8000), 0);
}

}  // namespace
}  // namespace morvex::base
