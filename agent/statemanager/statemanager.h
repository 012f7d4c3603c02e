// Package statemanager: keeps the instance in the state the server describes for it. It
// fetches the instance's list of state configurations at an interval (1800 s by default,
// the server may ask for another), keeps the last list in memory and in a cache file, hands
// each new list to the per-configuration scheduler, and caches the state templates that
// the enforcements fetch. The server's replies and the cache file are read with strictjson.
//
// Module state lives for the whole process. Depends on base, common, the agent's timer
// manager and the inventory's instance information; the per-configuration scheduler comes
// in through SetStateConfigScheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/clock.h"
#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::statemanager {

// ---- Records, as the server sends them and the cache file keeps them ----

struct StateConfiguration {
  std::string StateConfigurationId;
  std::string TemplateName;
  std::string TemplateVersion;  // may be empty
  std::string Parameters;       // a JSON object's text; may be empty
  std::string ConfigureMode;    // "ApplyOnly", "ApplyAndMonitor" or "ApplyAndAutoCorrect"
  std::string ScheduleType;     // "rate" or "cron"
  std::string ScheduleExpression;
  std::string SuccessfulApplyTime;  // API time form; may be empty
  std::string DefinitionUpdateTime;

  static auto JsonFields() {
    using S = StateConfiguration;
    return std::make_tuple(jsonutil::Field("StateConfigurationId", &S::StateConfigurationId),
                           jsonutil::Field("TemplateName", &S::TemplateName),
                           jsonutil::Field("TemplateVersion", &S::TemplateVersion),
                           jsonutil::Field("Parameters", &S::Parameters),
                           jsonutil::Field("ConfigureMode", &S::ConfigureMode),
                           jsonutil::Field("ScheduleType", &S::ScheduleType),
                           jsonutil::Field("ScheduleExpression", &S::ScheduleExpression),
                           jsonutil::Field("SuccessfulApplyTime", &S::SuccessfulApplyTime),
                           jsonutil::Field("DefinitionUpdateTime", &S::DefinitionUpdateTime));
  }
};

struct ListInstanceStateConfigurationsResult {
  std::string RequestId;
  int64_t Interval = 0;    // seconds between refreshes; 0 (or less) means 1800
  bool Changed = false;    // the list differs from the one of the checkpoint sent
  std::string Checkpoint;  // API time form
  std::vector<StateConfiguration> StateConfigurations;

  static auto JsonFields() {
    using L = ListInstanceStateConfigurationsResult;
    return std::make_tuple(
        jsonutil::Field("RequestId", &L::RequestId), jsonutil::Field("Interval", &L::Interval),
        jsonutil::Field("Changed", &L::Changed), jsonutil::Field("Checkpoint", &L::Checkpoint),
        jsonutil::Field("StateConfigurations", &L::StateConfigurations));
  }
};

struct GetTemplateResult {
  std::string RequestId;
  std::string TemplateName;
  std::string TemplateVersion;
  std::string Content;  // the template document

  static auto JsonFields() {
    using G = GetTemplateResult;
    return std::make_tuple(jsonutil::Field("RequestId", &G::RequestId),
                           jsonutil::Field("TemplateName", &G::TemplateName),
                           jsonutil::Field("TemplateVersion", &G::TemplateVersion),
                           jsonutil::Field("Content", &G::Content));
  }
};

// The frame of every reply; the report's reply has no result.
struct ApiResponse {
  std::string ErrCode;
  std::string ErrMsg;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("errCode", &ApiResponse::ErrCode),
                           jsonutil::Field("errMsg", &ApiResponse::ErrMsg));
  }
};

template <typename R>
struct ApiResultResponse {
  std::string ErrCode;
  std::string ErrMsg;
  std::optional<R> Result;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("errCode", &ApiResultResponse::ErrCode),
                           jsonutil::Field("errMsg", &ApiResultResponse::ErrMsg),
                           jsonutil::Field("result", &ApiResultResponse::Result));
  }
};
using ListInstanceStateConfigurationsResponse =
    ApiResultResponse<ListInstanceStateConfigurationsResult>;
using GetTemplateResponse = ApiResultResponse<GetTemplateResult>;

// A reply together with the request's failure, so that a caller can read the error code
// of a refused request.
template <typename R>
struct ApiReply {
  R response;
  std::optional<base::Error> err;
};

// ---- Server requests (POST, 10 s) ----
//
// A request fails when the call fails (transport, a status above 400, a reply that is not
// JSON or does not decode); else when the reply's error code compares, byte by byte, at
// least "400" (the failure's text is the code, a blank and the message); else, for the list
// and the template, when the result is missing.

ApiReply<ListInstanceStateConfigurationsResponse> ListInstanceStateConfigurations(
    const std::string& lastCheckpoint, const std::string& agentName,
    const std::string& agentVersion, const std::string& computerName,
    const std::string& platformName, const std::string& platformType,
    const std::string& platformVersion, const std::string& ipAddress, const std::string& quibRole);
// Logged at debug level only.
ApiReply<GetTemplateResponse> GetTemplate(const std::string& templateName,
                                          const std::string& templateVersion);
// Sends the report, stamped with the time now.
base::Result<void> PutInstanceStateReport(const std::string& stateConfigurationId,
                                          const std::string& status, const std::string& extraInfo,
                                          const std::string& mode, const std::string& clientToken);

// ---- The refresh timer ----

// Creates the refresh timer with the current interval and starts it, after a random delay
// of 0 to 179,999 ms, on a task of its own; its first refresh runs at once, later ones at
// the interval. "state manage timer has been initialized" while a refresh timer exists.
base::Result<void> InitStateManagerTimer();
// Stops and forgets the refresh timer, if any (a running refresh finishes).
void CancelStateManagerTimer();
// Whether a refresh runs now; false without a refresh timer.
bool IsStateManagerTimerRunning();
// Whether any configuration's timer runs now (asked of the scheduler; false without one).
bool IsStateConfigTimerRunning();

// The refresh, the timer's callback: fetches the list unless the cached checkpoint is less
// than a minute old, and hands a list on or takes a new interval. Never throws: a fault is
// reported to the server as a panic that does not end the process.
void refreshStateConfigs();

// ---- Caches ----

// The cache directory joined with "state_configs.json".
base::Result<std::string> ConfigCacheFilePath();
// The list in memory, else the one in the cache file (none when there is no file); once a
// list is in memory the file is not read again.
base::Result<std::optional<ListInstanceStateConfigurationsResult>> LoadConfigCache();
// Makes the list the memory copy, then replaces the cache file (mode 0600) with it; without
// a cache directory the memory copy alone is kept.
base::Result<void> WriteConfigCache(const ListInstanceStateConfigurationsResult& list);

// The cache directory's "template" directory (made, mode 0700) joined with name + "_" +
// version + ".json". A name or version holding "/" or NUL fails.
base::Result<std::string> TemplateCachePath(const std::string& name, const std::string& version);
// The cached template, none when there is no file.
base::Result<std::optional<std::string>> LoadTemplateCache(const std::string& name,
                                                           const std::string& version);
// Replaces the template's file (mode 0600) with content.
base::Result<void> WriteTemplateCache(const std::string& name, const std::string& version,
                                      std::string_view content);

// ---- The hand-over to the per-configuration scheduler ----

struct StateConfigScheduler {
  // Replaces the configurations by identifier with the list.
  std::function<void(const std::vector<StateConfiguration>&)> updateStateConfigs;
  // Reconciles the configuration timers with the list.
  std::function<base::Result<void>(const std::vector<StateConfiguration>&)>
      refreshStateConfigTimers;
  // Whether any configuration's timer runs now.
  std::function<bool()> isStateConfigTimerRunning;
};
// Installs the scheduler (empty members: nothing is handed on, and no timer runs).
void SetStateConfigScheduler(StateConfigScheduler scheduler);

// ---- Test seams ----

struct TestHooks {
  // The wall clock that dates checkpoints and reports (null: the machine's clock).
  std::shared_ptr<base::Clock> clock;
  // The random delay before a refresh timer starts (null: the calling thread sleeps).
  std::function<void(base::Duration)> sleep;
  // A uniformly drawn integer from 0 to bound inclusive (null: the module's generator).
  std::function<int64_t(int64_t bound)> random;
  // The timer manager of InitStateManagerTimer (null: the process's).
  timermanager::TimerManager* timers = nullptr;
};

// Deletes the refresh timer, waits for running refreshes and timer starts, and starts
// every state afresh as in a new process (no memory copy of the list, interval 1800), with
// these hooks. The scheduler stays.
void ResetForTest(TestHooks hooks = {});
// The current refresh interval in seconds.
int64_t RefreshIntervalSecondsForTest();
// The refresh timer, or null.
std::shared_ptr<timermanager::Timer> StateManagerTimerForTest();
// Waits until no refresh and no timer start runs.
void WaitIdleForTest();

}  // namespace morvex::statemanager
