#include "base/wraptask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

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

// What a caller sees when no thread can be had, from either form of start: an error, f
// never run, its own signal mask as before.
void ExpectStartsFail() {
  struct Case {
    const char* form;
    std::function<Result<void>(bool& ran)> start;
  };
  const Case cases[] = {
      {"detached", [](bool& ran) { return StartWithPanicHandler([&] { ran = true; }, nullptr); }},
      {"joinable",
       [](bool& ran) -> Result<void> {
         auto thread = StartJoinableWithDefaultPanicHandler([&](std::stop_token) { ran = true; });
         if (!thread) return Fail(thread.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    bool ran = false;
    auto started = c.start(ran);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), StartsWith("cannot start a task: "));
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    EXPECT_FALSE(sigismember(&after, SIGINT));
    EXPECT_FALSE(ran);
  }
}

TEST(WraptaskTest, StartThatFailsIsReportedAndKeepsTheSignalMask) {
  FailTaskStartsForTest(true);
  ExpectStartsFail();
  FailTaskStartsForTest(false);
  std::promise<void> ran;
  ASSERT_TRUE(StartWithDefaultPanicHandler([&] { ran.set_value(); }));
  ran.get_future().get();
  auto joinable = StartJoinableWithDefaultPanicHandler([](std::stop_token) {});
  ASSERT_TRUE(joinable);
  joinable->join();
}

// The joinable form: the loop sees its stop token, runs with the termination signals
// blocked, and the owner's request_stop and join end it.
TEST(WraptaskTest, JoinableTaskStopsOnRequestAndIsJoined) {
  std::promise<std::pair<bool, bool>> blocked;
  std::atomic<bool> ended{false};
  auto thread = StartJoinableWithDefaultPanicHandler([&](std::stop_token stop) {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked.set_value({sigismember(&mask, SIGTERM) == 1, sigismember(&mask, SIGINT) == 1});
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    wake.wait(lock, stop, [] { return false; });  // until the stop is requested
    ended = stop.stop_requested();
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(blocked.get_future().get(), std::make_pair(true, true));
  EXPECT_TRUE(thread->joinable());
  thread->request_stop();
  thread->join();
  EXPECT_TRUE(ended);
}

TEST(WraptaskTest, JoinableTaskHandsItsFailureToTheDefaultHandlerOfItsStart) {
  std::string caught;
  PanicHandler previous = SetDefaultPanicHandler(
      [&](const std::string& failure, const std::string&) { caught = failure; });
  testing::internal::CaptureStderr();
  auto thread = StartJoinableWithDefaultPanicHandler(
      [](std::stop_token) { throw std::runtime_error("loop broke"); });
  // A handler set after the start is not the one the task has.
  SetDefaultPanicHandler(previous);
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("panic: loop broke"));
  EXPECT_EQ(caught, "loop broke");
}

// A real refusal: a 4 GB stack for every new thread within 1 GB of address space. The
// limits hold from the start of a process, so this test runs itself again under them.
TEST(WraptaskTest, StartUnderAnAddressSpaceLimitFails) {
  if (std::getenv("MORVEX_UNDER_THREAD_LIMITS") != nullptr) {
    ExpectStartsFail();
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run within 1 GB of address space";
#else
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 32-bit processes read a 4 GB limit as no limit: there 3 GB is the one that binds.
    const rlim_t stackBytes = rlim_t{sizeof(void*) == 4 ? 3u : 4u} << 30;
    const rlimit stack{stackBytes, stackBytes};
    const rlimit space{rlim_t{1} << 30, rlim_t{1} << 30};
    if (::setrlimit(RLIMIT_STACK, &stack) != 0 || ::setrlimit(RLIMIT_AS, &space) != 0) _exit(3);
    ::setenv("MORVEX_UNDER_THREAD_LIMITS", "1", 1);
    char filter[] = "--gtest_filter=WraptaskTest.StartUnderAnAddressSpaceLimitFails";
    char* argv[] = {const_cast<char*>("wraptask_test"), filter, nullptr};
    ::execv("/proc/self/exe", argv);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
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
