#include "base/wraptask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <future>

namespace morvex::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(WraptaskTest, GuardCatchesFailureAndHandsItToTheHandler) {
  std::string gotFailure, gotStack;
  testing::internal::CaptureStderr();
  CallWithPanicHandler([] { Panic("42"); },
                       [&](const std::string& failure, const std::string& stack) {
                         gotFailure = failure;
                         gotStack = stack;
                       });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(gotFailure, "42");
  EXPECT_FALSE(gotStack.empty());
  // "panic: <value>" directly followed by the same stack text.
  EXPECT_EQ(err, "panic: 42" + gotStack);
}

TEST(WraptaskTest, GuardCatchesStandardExceptionsOnATaskOfItsOwn) {
  std::promise<std::string> caught;
  testing::internal::CaptureStderr();
  StartWithPanicHandler(
      [] { throw std::out_of_range("index 3 out of range"); },
      [&](const std::string& failure, const std::string&) { caught.set_value(failure); });
  EXPECT_EQ(caught.get_future().get(), "index 3 out of range");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("panic: index 3 out of range"));
}

TEST(WraptaskTest, TasksDoNotTakeTerminationSignals) {
  std::promise<std::pair<bool, bool>> blocked;
  StartWithDefaultPanicHandler([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked.set_value({sigismember(&mask, SIGTERM) == 1, sigismember(&mask, SIGINT) == 1});
  });
  EXPECT_EQ(blocked.get_future().get(), std::make_pair(true, true));
  sigset_t mine;
  pthread_sigmask(SIG_SETMASK, nullptr, &mine);
  EXPECT_FALSE(sigismember(&mine, SIGTERM)) << "the caller's mask is left as it was";
}

TEST(WraptaskTest, NoFailureMeansNoHandlerCall) {
  bool ran = false, handled = false;
  CallWithPanicHandler([&] { ran = true; }, [&](auto&, auto&) { handled = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(handled);
}

TEST(WraptaskTest, SetDefaultPanicHandlerReturnsThePreviousOne) {
  int calls = 0;
  PanicHandler mine = [&](const std::string&, const std::string&) { ++calls; };
  PanicHandler first = SetDefaultPanicHandler(mine);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.target<void (*)(const std::string&, const std::string&)>() != nullptr, true);
  testing::internal::CaptureStderr();
  CallWithDefaultPanicHandler([] { Panic("x"); });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  PanicHandler previous = SetDefaultPanicHandler(first);
  previous("y", "");
  EXPECT_EQ(calls, 2);
}

TEST(WraptaskDeathTest, DefaultHandlerEndsTheProcessAbnormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(CallWithDefaultPanicHandler([] { Panic("boom"); }), "panic: boom");
}

TEST(WraptaskDeathTest, FatalSignalWritesPanicAndBacktraceAndEndsBySameSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallFatalSignalHandlers();
        // An address in the unmapped first page, read at run time, so the write is a real
        // fault: neither folded away by the compiler nor stopped by a sanitizer's null check.
        volatile uintptr_t unmapped = 16;
        *reinterpret_cast<volatile int*>(unmapped) = 1;
      },
      testing::KilledBySignal(SIGSEGV),
      "panic: SIGSEGV: segmentation violation\n\nstack trace:\n#0 ");
  EXPECT_EXIT(
      {
        InstallFatalSignalHandlers();
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "panic: SIGABRT: abort");
}

}  // namespace
}  // namespace morvex::base
