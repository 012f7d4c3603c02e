// What the plug-in check jobs share inside the package: the module's clock, pauses, random
// draws, timers and tasks, bounded output collection and the checks on names that become
// paths or program arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pluginmanager/checktimer.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/process/process.h"

namespace morvex::pluginmanager::internal {

// Whole seconds, for arithmetic on Unix times that saturates (base/timemath.h).
using Seconds = std::chrono::duration<int64_t>;

// The Unix time in seconds from the module's clock.
int64_t UnixNow();
// Waits d; false when ResetForTest cut the wait short (the caller then ends).
bool Pause(base::Duration d);
// Uniform in [0, bound].
int64_t Random(int64_t bound);
// A span of seconds as nanoseconds, held at the ends of the range.
base::Duration ToDuration(int64_t seconds);

// Starts f on a panic-guarded task counted for WaitTasksForTest; a failed start is logged
// with what and returns false.
bool StartTask(std::string_view what, std::function<void()> f);

// Gives the timer the interval and restarts its wait from now.
base::Result<void> RefreshTimer(const std::shared_ptr<timermanager::Timer>& timer, int64_t seconds);
TimersForTest CurrentTimers();

// True when a name or version may stand as one path element and as a program argument
// (not an option).
bool UsableAsArgument(std::string_view s);

// A decimal integer: an optional sign and digits, nothing else.
std::optional<int64_t> ParseInteger(std::string_view text);

// Keeps the first limit bytes written from any thread, reads the rest and drops it.
class BoundedBuffer final : public process::Writer {
 public:
  explicit BoundedBuffer(std::size_t limit) : limit_(limit) {}
  base::Result<size_t> Write(std::string_view data) override;
  std::string Text() const;
  // Whether more than limit bytes were written.
  bool Overflowed() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string kept_;
  bool overflowed_ = false;
};

}  // namespace morvex::pluginmanager::internal
