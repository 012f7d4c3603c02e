// Package update (agent/update): the agent's update routine. It asks the server for a new
// version, downloads the package into a private directory, checks its MD5, unpacks it next to
// the running version, checks the new executable and hands the version's update script over
// to the updater program, one routine at a time and within a preparation time limit. A
// failed run sends one "agent.update.failed" event. A version already unpacked is checked
// against its hash file and handed over without a download, also on a kick that upgrades or
// rolls back. A 30-minute timer runs the routine. Depends on base, common, the update
// library, the task engine's fetch guard and registry, and the timer manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/atomicutil.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/log/log.h"
#include "common/update/update.h"

namespace morvex::timermanager {
class Timer;
class TimerManager;
}  // namespace morvex::timermanager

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

// The updater's time limit, in seconds.
inline constexpr int kUpdatorTimeLimit = 120;

// What the routines read the time from, how they wait (between update checks and while the
// hand-over waits for a quiet moment), the two steps the routine of the update check calls,
// the updater's time limit and the timer manager of the update-check timer.
struct Hooks {
  std::function<base::SteadyTime()> now;
  // Waits the span; false when the wait was cut short by CancelWaits.
  std::function<bool(std::chrono::seconds)> wait;
  // The update script of the version when it is unpacked and intact already.
  std::function<base::Result<std::string>(const std::string& version)> checkLocalDirectory;
  // Hands the update script over to the updater program; reports its own failures.
  std::function<base::Result<void>(const std::string& scriptPath)> executeUpdateScript;
  int updatorTimeLimit = 0;                      // seconds; 0: kUpdatorTimeLimit
  timermanager::TimerManager* timers = nullptr;  // null: the process's
};
Hooks DefaultHooks();
// Replaces the hooks; an empty member keeps the default one.
void SetHooksForTest(Hooks hooks);
// Ends the waits in progress and makes later ones return false at once; a hand-over that is
// still waiting then gives up without starting the updater.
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

// --- hand-over to the updater program ---

// Waits, in 5-second steps, until no task fetch and no one-time task runs, then runs the
// updater while holding the task-fetch lock, with the critical-action flag set during each
// attempt. Every failure is reported by the runner: the result is always success.
base::Result<void> executeUpdateScript(const std::string& updateScriptPath);
// Starts the updater of the running version with "--local_install" and the script, detached,
// for at most the time limit, and reports a failed run.
void ExecuteUpdateScriptRunner(const std::string& updateScriptPath);

// Creates and starts, once, the update-check timer (every 1800 s, the first run one interval
// after the start).
base::Result<void> InitCheckUpdateTimer();
// The timer's job: SafeUpdate(60 s, 30 s, "Periodic"), its error logged.
void doCheck();
// Makes the timer run its job now and start its interval afresh; nothing without the timer.
// Waits while an earlier trigger has not been taken yet.
void TriggerUpdateCheck();
// Tests only: the timer, and a state without it (the timer deleted from its manager).
std::shared_ptr<timermanager::Timer> CheckTimerForTest();
void ResetCheckTimerForTest();

// --- versions already unpacked ---

// ErrUpdateIsDisabled while "updator.update" is off; else updateWithLocalDir.
base::Result<void> UpgradeWithLocalDir(const std::string& version, const std::string& reason);
// One routine at a time: checks the version's directory and hands its update script over.
base::Result<void> updateWithLocalDir(const std::string& version, const std::string& reason);
// The update script of the version's directory in the install dir once its files match the
// hash file; then the version file holds the version. The name must be a four-part version.
base::Result<std::string> checkLocalDirectory(const std::string& version);
// Checks every file the version's hash file lists; a failed check renames the hash file to
// "hash_file_corrupted".
base::Result<std::string> checkHashFile(const log::FieldLogger& logger,
                                        const std::string& versionDir);

// A span as text with its units: "40s", "1m0s", "1h2m3.5s", "250ms".
std::string DurationText(base::Duration d);

}  // namespace morvex::update
