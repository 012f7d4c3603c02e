// Package update (agent/update): the agent's update routine. It asks the server for a new
// version, downloads the package into a private directory, checks its MD5, unpacks it next to
// the running version, checks the new executable and hands the version's update script over,
// one routine at a time and within a preparation time limit. A failed run sends one
// "agent.update.failed" event. Depends on base, common and the update library.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/atomicutil.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/update/update.h"

namespace morvex::update {

const base::Error& ErrPreparationTimeout();
const base::Error& ErrUpdatorNotFound();
const base::Error& ErrUpdatorNotExecutable();
const base::Error& ErrUpdateIsDisabled();

inline constexpr const char* kNotUpdating = "NotUpdating";

// A text read and replaced as one value.
class AtomicText {
 public:
  explicit AtomicText(std::string v) : value_(std::move(v)) {}
  std::string Load() const;
  void Store(std::string v);
  // Replaces the value by desired when it is expected; else returns false with *actual
  // set to the value found.
  bool CompareAndSwap(const std::string& expected, std::string desired, std::string* actual);

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// "NotUpdating", or the reason of the routine that runs ("Boot", "Periodic", ...).
AtomicText& isUpdating();
// Set while a package is checked and unpacked, and during the hand-over.
base::AtomicBoolean& cpuIntensiveActionRunning();
// Set while the hand-over to the updater program is attempted or the updater runs.
base::AtomicBoolean& criticalActionRunning();

// What the routine reads the time from, how it waits between update checks, and the two
// steps a later part of the update supplies.
struct Hooks {
  std::function<base::SteadyTime()> now;
  // Waits the span; false when the wait was cut short by CancelWaits.
  std::function<bool(std::chrono::seconds)> wait;
  // Whether the version is unpacked and intact already (then its script is handed over).
  std::function<base::Result<void>(const std::string& version)> checkLocalDirectory;
  // Hands the update script over to the updater program; reports its own failures.
  std::function<base::Result<void>(const std::optional<UpdateCheckResp>& info,
                                   const std::string& scriptPath)>
      executeUpdateScript;
};
Hooks DefaultHooks();
// Replaces the hooks; an empty member keeps the default one.
void SetHooksForTest(Hooks hooks);
// Ends the waits in progress and makes later ones return false at once.
void CancelWaits();

// No when the time-out is zero or negative; else whether the time since start reached it.
bool preparationTimedOut(base::SteadyTime start, base::Duration preparationTimeout);

// Unless "updator.bootstrapUpdate" is off: safeUpdate from now with the reason "Boot".
base::Result<void> SafeBootstrapUpdate(base::Duration preparationTimeout,
                                       base::Duration maxDownloadTimeout);
// safeUpdate from now.
base::Result<void> SafeUpdate(base::Duration preparationTimeout, base::Duration maxDownloadTimeout,
                              const std::string& reason);
base::Result<void> safeUpdate(base::SteadyTime start, base::Duration preparationTimeout,
                              base::Duration maxDownloadTimeout, const std::string& reason);

// A span as text with its units: "40s", "1m0s", "1h2m3.5s", "250ms".
std::string DurationText(base::Duration d);

}  // namespace morvex::update
