// Package heartbeat: tells the management server, about once a minute, that the agent is
// alive, and serves as the agent's network probe. Each ping is one GET of
// "/tarsk/api/heart-beat" over http or https whose query carries counters and times (and,
// until the server has acknowledged a ping, a few facts about the machine); the reply sets
// the delay to the next ping. Consecutive failures ask for the network-block line on the
// serial console; the first success of the process and every first success after a failure
// run the registered network-recovery actions.
//
// Module state lives for the whole process. Depends on base, common and the agent's timer
// manager and network check; never on the channels or the start-up (recovery actions come in
// as plain functions).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/httputil/httputil.h"

namespace morvex::heartbeat {

using Actions = std::map<std::string, std::function<void()>>;

// Adds the actions to the network-recovery table (a name already there gets the new
// action). Waits while recovery actions run; an action must not call it.
void RegisterActionWhenNetRecover(const Actions& actions);

// Creates, once, the heart-beat timer of the process's timer manager (60 s, first ping one
// interval after the start) and starts it. Errors: "Heartbeat timer has been initialized"
// on a later call, "Unexpected schedule type of heart-beat timer", or the timer manager's.
base::Result<void> InitHeartbeatTimer();

// Pings until one succeeds, at most retryCount times and without a pause of its own; all
// attempts carry the same sequence number, which then goes up by one.
void PingwithRetries(int retryCount);

// ---- The steps, exposed for tests ----

// The timer's callback: one ping, then the counters.
void pingWithoutRetry();
// One ping: query, scheme, request, the failure count and the serial report, or the
// recovery actions and the next interval.
base::Result<void> doPing();
// The request with its retries and scheme bookkeeping; a failure gives an empty reply and
// the last error.
httputil::TextReply invokePingRequest(bool isHttpScheme, const std::string& urlWithoutScheme,
                                      bool willSwitchScheme);
// The query strings ("?uptime=..."), basic and full-field, for the sequence number seqNo.
std::string buildPingParams(uint64_t seqNo);
std::string buildFullFieldsPingParams(uint64_t seqNo);
// The reply's "nextInterval" when it is a number from 55000 to 65000 (ms, truncated),
// else a random interval of 55000 to 65000 ms.
base::Duration extractNextInterval(const std::string& content);
// The reply's "errMsg" text, or empty.
std::string extractErrMsg(const std::string& content);

// Whether errMsg is the server's message about a missing request parameter, with the
// parameter's name and type.
struct FieldMiss {
  bool matched = false;
  std::string fieldName;
  std::string fieldType;
};
FieldMiss checkFieldsdMissErr(const std::string& errMsg);

// ---- Test seams ----

struct TestHooks {
  // Steady time for the process uptime and the retry window (null: the machine's clock).
  std::shared_ptr<base::Clock> clock;
  // The pause before a retry (null: the calling thread sleeps).
  std::function<void(base::Duration)> sleep;
  // A uniformly drawn integer from 0 to bound inclusive (null: the module's generator).
  std::function<int64_t(int64_t bound)> random;
  // The timer manager of InitHeartbeatTimer (null: the process's).
  timermanager::TimerManager* timers = nullptr;
};

// Waits for running recovery actions, deletes the heart-beat timer, and starts every state
// afresh as in a new process, with these hooks.
void ResetForTest(TestHooks hooks = {});

struct StateForTest {
  uint64_t sendCounter = 0;
  uint64_t acknowledgeCounter = 0;
  bool tryHttp = false;
  uint64_t lastHttpFailedSendCounter = 0;
  bool useFullFields = false;
  bool networkConnected = false;
  int64_t consecutiveFailedCount = 0;
};
StateForTest GetStateForTest();
// The heart-beat timer, or null before InitHeartbeatTimer.
std::shared_ptr<timermanager::Timer> HeartbeatTimerForTest();
// Waits until no recovery-action task is pending or running.
void WaitRecoveryActionsForTest();

}  // namespace morvex::heartbeat
