#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace morvex::base {
namespace {

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int c) : code(c) {}
  int code;
};

const Error& NotFound() {
  static const Error e("not found");
  return e;
}

TEST(ErrorTest, WrapKeepsChainAndIdentity) {
  Error wrapped = Wrapf(NotFound(), "read {}", "config");
  EXPECT_EQ(wrapped.Message(), "read config: not found");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_TRUE(wrapped.Is(NotFound()));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(Error("not found").Is(NotFound()));
  Error twice = Wrapf(wrapped, "start");
  EXPECT_EQ(twice.Message(), "start: read config: not found");
  EXPECT_TRUE(twice.Is(NotFound()));
}

TEST(ErrorTest, ErrnoAndDetailAreFoundThroughTheChain) {
  Error sys = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(sys.Message(), "open /x: No such file or directory");
  Error outer = Wrapf(sys, "load");
  EXPECT_EQ(outer.Errno(), ENOENT);
  EXPECT_EQ(Error("plain").Errno(), 0);

  Error typed = Error::WithDetail("status 404", std::make_shared<StatusDetail>(404));
  Error wrappedTyped = Wrapf(typed, "get");
  ASSERT_NE(wrappedTyped.As<StatusDetail>(), nullptr);
  EXPECT_EQ(wrappedTyped.As<StatusDetail>()->code, 404);
  EXPECT_EQ(sys.As<StatusDetail>(), nullptr);
}

TEST(ErrorTest, ResultCarriesEitherSide) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail(Errorf("negative: {}", v));
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  ASSERT_FALSE(parse(-1));
  EXPECT_EQ(parse(-1).error().Message(), "negative: -1");
  EXPECT_EQ(fmt::format("{}", parse(-3).error()), "negative: -3");
}

}  // namespace
}  // namespace morvex::base
