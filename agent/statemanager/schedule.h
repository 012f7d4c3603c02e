// The per-configuration scheduler (package statemanager): every configuration of the list in
// use gets a rate or cron timer of its own; each firing enforces the configuration (applies
// or monitors its template's resources) and reports the result. One enforcement runs at a
// time in the whole agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/statemanager/statemanager.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/error.h"

namespace morvex::statemanager {

// The scheduler's side of the hand-over, for SetStateConfigScheduler.
StateConfigScheduler ConfigScheduler();

// ---- Configurations and their timers ----

// Replaces the configurations by identifier with the list (a later duplicate wins).
void updateStateConfigs(const std::vector<StateConfiguration>& list);
// The configuration of the identifier, if any.
std::optional<StateConfiguration> getStateConfig(const std::string& id);

// Reconciles the timers with the list, in list order, then tears down the timers of
// identifiers not in it. Always succeeds.
base::Result<void> refreshStateConfigTimers(const std::vector<StateConfiguration>& list);
// Re-creates the configuration's timer when it has none or its schedule type or expression
// changed; the set-up's error.
base::Result<void> refreshStateConfigTimer(const StateConfiguration& config);
// Creates and starts the configuration's timer and records it, also when starting fails.
base::Result<void> setupStateConfigTimer(const StateConfiguration& config);
// Stops and forgets the identifier's timer, if any (a running callback finishes).
base::Result<void> tearDownStateConfigTimer(const std::string& id);
// Tears down the timers of identifiers not in ids.
void cleanupDeleted(const std::vector<std::string>& ids);
// Whether any configuration's callback runs now (its cron delay and its wait for the
// enforcement lock included).
bool AnyStateConfigTimerRunning();

// "<number> <unit>", split at every single blank: a signed decimal number above 0 and a unit
// of second(s), minute(s), hour(s) or day(s), exactly. "wrong rate expression: %s" for a
// malformed expression, a number of 0 or less or seconds beyond what a timer can wait;
// "wrong unit in rate expression: %s" for another unit.
base::Result<int64_t> GetRateInSeconds(std::string_view expression);

// The timer callback of one configuration: reads the configuration, waits a random delay
// of up to 900 s for a cron schedule, then enforces that copy under the enforcement lock.
timermanager::TimerCallback createStateConfigCallBack(const std::string& id);

// ---- Enforcement ----

// "Apply", "Monitor" or "Skip", from the configure mode and hasApplied.
std::string getMode(const StateConfiguration& config);
// Whether the current definition has been applied successfully, judged from the server's
// times.
bool hasApplied(const StateConfiguration& config);
// One enforcement: fetches or reads the template, applies or monitors its states in order,
// reports the outcome; the error of the last state run.
base::Result<void> enforce(const StateConfiguration& config);
// Sends the report; the not-success items, when any, as compact JSON in the extra
// information. Not retried.
base::Result<void> reportResult(const StateConfiguration& config, const std::string& status,
                                const std::string& mode,
                                const std::map<std::string, std::string>& notSuccessItems);

// ---- Test seams ----

// Tears every configuration timer down, ends the cron delays under way, waits for running
// callbacks, forgets the configurations and takes the enforcement the callbacks run (null:
// enforce). The timer manager and the random draw are the module's (ResetForTest).
void ResetConfigTimersForTest(
    std::function<base::Result<void>(const StateConfiguration&)> enforcement = nullptr);
// The callbacks past their delay: waiting for the enforcement lock or enforcing.
int EnforcingForTest();
// The recorded timer of the identifier, or null.
std::shared_ptr<timermanager::Timer> StateConfigTimerForTest(const std::string& id);

}  // namespace morvex::statemanager
