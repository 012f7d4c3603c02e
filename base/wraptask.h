#pragma once

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace morvex::base {

// Receives a failure caught by the crash guard: the failure's text and the stack text.
using PanicHandler = std::function<void(const std::string& failure, const std::string& stack)>;

// An explicit abort with a value: thrown by Panic, caught by the crash guard. It records
// the stack where it was raised.
class PanicException : public std::runtime_error {
 public:
  explicit PanicException(const std::string& value);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

[[noreturn]] void Panic(const std::string& value);

// The stack of the calling thread as text, one frame a line, innermost first, without
// the frames of the capture itself.
std::string CaptureStack(int skipFrames = 0);

// Ends the process abnormally (SIGABRT with its default action, so no handler of ours
// writes a second report).
[[noreturn]] void AbortProcess();

// The initial default handler: the failure has been printed already; it ends the process
// abnormally.
void defaultPanicHandler(const std::string& failure, const std::string& stack);

// Replaces the process's default handler and returns the previous one.
PanicHandler SetDefaultPanicHandler(PanicHandler handler);

// Calls f on this thread. Any exception escaping f is stopped here: "panic: <text>" and
// the stack are written to standard error, then the handler is called. Returns when f
// returns or after the handler ran.
void CallWithPanicHandler(const std::function<void()>& f, const PanicHandler& handler);

// Runs CallWithPanicHandler(f, handler) on a new detached thread, which has SIGTERM and
// SIGINT blocked; returns at once. When no thread can be had, f never runs and the error
// says so; the caller's signal mask is as before either way.
Result<void> StartWithPanicHandler(std::function<void()> f, PanicHandler handler);

// The same two with the default handler as it is at the time of the call.
void CallWithDefaultPanicHandler(const std::function<void()>& f);
Result<void> StartWithDefaultPanicHandler(std::function<void()> f);

// The joinable form, for loops that tests and owners stop and wait for: runs f with the
// thread's stop token under the default handler (as it is at the time of the call) on a
// new thread with the same signal mask, and hands the thread over. Destroying or assigning
// over the std::jthread requests the stop and joins. Fails as StartWithPanicHandler does,
// and then f never runs.
Result<std::jthread> StartJoinableWithDefaultPanicHandler(std::function<void(std::stop_token)> f);

// Test seam: while set, every start fails as when the system has no thread to give.
void FailTaskStartsForTest(bool fail);

// Calls the current default handler.
void CallDefaultPanicHandler(const std::string& failure, const std::string& stack);

// Installs handlers for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL that write
// "panic: <signal name>" and a backtrace to file descriptor 2 and then end the process
// by the same signal. Safe to call more than once.
void InstallFatalSignalHandlers();

}  // namespace morvex::base
