#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/timemath.h"

namespace morvex::base {

// "context canceled" and "context deadline exceeded": what a cancellable operation
// returns when its context ended it (compare with Is()).
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

// What bounds a cancellable operation (a download, an unzip, an install, a bus call): a
// stop token and an optional deadline on the steady clock.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}
  static Context WithDeadline(Clock::time_point deadline, std::stop_token stop = {}) {
    Context ctx(std::move(stop));
    ctx.deadline_ = deadline;
    return ctx;
  }
  // A time-out too long for the clock ends at the end of its range (never).
  template <class Rep, class Period>
  static Context WithTimeout(std::chrono::duration<Rep, Period> timeout,
                             std::stop_token stop = {}) {
    return WithDeadline(AddSaturated(Clock::now(), CastSaturated<Clock::duration>(timeout)),
                        std::move(stop));
  }
  // The same stop token with the earlier of the two deadlines.
  template <class Rep, class Period>
  Context WithTimeoutFromNow(std::chrono::duration<Rep, Period> timeout) const {
    Context ctx = *this;
    auto d = AddSaturated(Clock::now(), CastSaturated<Clock::duration>(timeout));
    if (!ctx.deadline_ || d < *ctx.deadline_) ctx.deadline_ = d;
    return ctx;
  }

  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
  const std::stop_token& StopToken() const { return stop_; }
  // ErrCanceled once a stop was requested, ErrDeadlineExceeded once the deadline passed,
  // else nothing.
  std::optional<Error> Err() const {
    if (stop_.stop_requested()) return ErrCanceled();
    if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded();
    return std::nullopt;
  }

 private:
  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
};

// Waits for `pause`, ending early when the context ends: then its error (ErrCanceled or
// ErrDeadlineExceeded), else nothing.
inline std::optional<Error> SleepContext(const Context& ctx, Context::Clock::duration pause) {
  auto until = Context::Clock::now() + pause;
  if (ctx.Deadline() && *ctx.Deadline() < until) until = *ctx.Deadline();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.StopToken();
  cv.wait_until(lock, stop, until, [] { return false; });
  return ctx.Err();
}

}  // namespace morvex::base
