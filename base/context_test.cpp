#include "base/context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>

namespace morvex::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelAndDeadline) {
  EXPECT_FALSE(Context().Err());

  std::stop_source stop;
  Context ctx(stop.get_token());
  EXPECT_FALSE(ctx.Err());
  stop.request_stop();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));

  Context past = Context::WithDeadline(Context::Clock::now() - 1ms);
  ASSERT_TRUE(past.Err());
  EXPECT_EQ(past.Err()->Message(), "context deadline exceeded");

  // A shorter timeout narrows the deadline; a longer one keeps it.
  Context outer = Context::WithTimeout(1h);
  EXPECT_LT(*outer.WithTimeoutFromNow(1s).Deadline(), *outer.Deadline());
  EXPECT_EQ(*outer.WithTimeoutFromNow(2h).Deadline(), *outer.Deadline());

  // Time-outs beyond the clock's range hold at its ends instead of wrapping around.
  constexpr auto kLongest = std::chrono::seconds(std::numeric_limits<int64_t>::max());
  Context never = Context::WithTimeout(kLongest);
  EXPECT_EQ(*never.Deadline(), Context::Clock::time_point::max());
  EXPECT_FALSE(never.Err());
  EXPECT_FALSE(
      Context::WithTimeout(std::chrono::milliseconds(kLongest.count() / 1000 * 1000)).Err());
  EXPECT_TRUE(Context::WithTimeout(-kLongest).Err());
  EXPECT_EQ(*outer.WithTimeoutFromNow(kLongest).Deadline(), *outer.Deadline());
}

TEST(ContextTest, SleepEndsWithTheContext) {
  // A pause shorter than the context's life ends quietly.
  EXPECT_FALSE(SleepContext(Context::WithTimeout(1h), 1ms));
  // A deadline or a stop ends a long pause early, with the context's error.
  auto ended = SleepContext(Context::WithTimeout(20ms), 1h);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Is(ErrDeadlineExceeded()));
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  ended = SleepContext(Context(stop.get_token()), 1h);
  stopper.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Is(ErrCanceled()));
}

}  // namespace
}  // namespace morvex::base
