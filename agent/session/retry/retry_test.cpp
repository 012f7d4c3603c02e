#include "agent/session/retry/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvex::retry {
namespace {

TEST(ExponentialRetryerTest, ElevenCallsWithGrowingCappedPauses) {
  std::vector<int64_t> pauses;
  int calls = 0;
  ExponentialRetryer r;
  r.CallableFunc = [&]() -> base::Result<void> {
    ++calls;
    return base::Fail(base::Errorf("fail {}", calls));
  };
  r.Sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
  auto out = r.Call();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "fail 11");
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(pauses, (std::vector<int64_t>{100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000, 2000}));
}

TEST(ExponentialRetryerTest, StopsAtTheFirstSuccess) {
  int calls = 0;
  ExponentialRetryer r;
  r.CallableFunc = [&]() -> base::Result<void> {
    if (++calls < 3) return base::Fail(base::Error("no"));
    return {};
  };
  r.Sleep = [](std::chrono::milliseconds) {};
  EXPECT_TRUE(r.Call());
  EXPECT_EQ(calls, 3);
}

TEST(ExponentialRetryerTest, JitterStaysBelowItsShare) {
  ExponentialRetryer r;
  r.JitterRatio = 0.5;
  for (int i = 0; i < 50; ++i) {
    auto [d, capped] = r.NextSleepTime(1);
    EXPECT_GE(d.count(), 200);
    EXPECT_LT(d.count(), 300);
    EXPECT_FALSE(capped);
  }
  EXPECT_TRUE(r.NextSleepTime(5).second);
}

}  // namespace
}  // namespace morvex::retry
