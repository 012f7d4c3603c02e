#include "base/context.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace morvex::base
