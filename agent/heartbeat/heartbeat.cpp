#include "agent/heartbeat/heartbeat.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/checknet/checknet.h"
#include "common/flagging/flagging.h"
#include "common/httpbase/status_code_error.h"
#include "common/httpbase/user_agent.h"
#include "common/instance/instance.h"
#include "common/log/log.h"
#include "common/machineid/machineid.h"
#include "common/util/endpoints.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/jsonutil/bounded.h"
#include "common/util/osutil/osutil.h"
#include "common/util/timetool/timetool.h"

namespace morvex::heartbeat {
namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::SteadyTime;

constexpr const char* kHeartbeatPath = "/tarsk/api/heart-beat";
constexpr int kRequestTimeoutSecond = 5;
constexpr Duration kTimerInterval = 60s;
constexpr Duration kRetryPause = 3s;
constexpr Duration kRetryWindow = 60min;
constexpr uint16_t kRetriesPerWindow = 3;
// Pings on https since the last move to it, after which http is tried again.
constexpr uint64_t kHttpsPingsBeforeHttp = 24 * 60;
constexpr int64_t kMinIntervalMs = 55000;
constexpr int64_t kMaxIntervalMs = 65000;
// The language the agent is built in, for the full-field query.
constexpr const char* kLang = "cpp";

// The base of "process_uptime": taken when the program is loaded.
const SteadyTime kProcessStartTime = std::chrono::steady_clock::now();

const base::Error& ErrTimerInitialized() {
  static const base::Error err("Heartbeat timer has been initialized");
  return err;
}

struct State {
  std::atomic<uint64_t> sendCounter{0};
  std::atomic<uint64_t> acknowledgeCounter{0};
  std::atomic<bool> useFullFields{false};
  std::atomic<bool> networkConnected{false};
  std::atomic<int64_t> consecutiveFailedCount{0};

  // The scheme bookkeeping and the random generator.
  std::mutex mu;
  bool tryHttp = true;
  uint64_t lastHttpFailedSendCounter = 0;
  std::mt19937_64 intervalRand;

  // Guards the retry budget and the whole retry section.
  std::mutex retryMutex;
  uint16_t retryCounter = 0;
  std::optional<SteadyTime> startTime;

  // Set at the start and by ResetForTest only.
  TestHooks hooks;
  std::shared_ptr<base::Clock> clock;
  SteadyTime processStartTime;
  std::string machineId;

  std::mutex heartbeatTimerInitLock;
  std::mutex timerMu;
  std::shared_ptr<timermanager::Timer> heartbeatTimer;
  timermanager::TimerManager* timerOwner = nullptr;

  std::mutex actionsWhenNetRecoverLock;
  std::optional<Actions> actionsWhenNetRecover;

  // Recovery tasks started and not yet ended.
  std::mutex tasksMu;
  std::condition_variable tasksDone;
  int recoveryTasks = 0;

  State() { Start({}); }

  void Start(TestHooks h) {
    hooks = std::move(h);
    clock = hooks.clock ? hooks.clock : base::SystemClock();
    processStartTime = hooks.clock ? clock->SteadyNow() : kProcessStartTime;
    intervalRand.seed(static_cast<uint64_t>(clock->SystemNow().time_since_epoch().count()));
    machineId = machineid::GetMachineID().value_or("");
  }
};

State& S() {
  static State state;
  return state;
}

const re2::RE2& FieldMissRegexp() {
  static const re2::RE2 re(
      R"(Required request parameter '(\w+)' for method parameter type (\w+) is not present)");
  return re;
}

std::shared_ptr<timermanager::Timer> CurrentTimer() {
  std::lock_guard lock(S().timerMu);
  return S().heartbeatTimer;
}

int64_t DrawRandom(int64_t bound) {
  State& s = S();
  if (s.hooks.random) return std::clamp<int64_t>(s.hooks.random(bound), 0, bound);
  std::lock_guard lock(s.mu);
  return std::uniform_int_distribution<int64_t>(0, bound)(s.intervalRand);
}

Duration RandomInterval() {
  return std::chrono::milliseconds(kMinIntervalMs + DrawRandom(kMaxIntervalMs - kMinIntervalMs));
}

void Pause(Duration d) {
  if (S().hooks.sleep) return S().hooks.sleep(d);
  std::this_thread::sleep_for(d);
}

// The next ping starts with the other scheme: after an http failure (or an https success
// on retry) https, with the send count of the move.
void MoveToHttps() {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.tryHttp = false;
  s.lastHttpFailedSendCounter = s.sendCounter.load();
}

void MoveToHttp() {
  std::lock_guard lock(S().mu);
  S().tryHttp = true;
}

// The six parameters both queries begin with.
std::string CommonParams(uint64_t seqNo) {
  State& s = S();
  const auto processUptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      s.clock->SteadyNow() - s.processStartTime);
  return fmt::format("?uptime={}&timestamp={}&pid={}&process_uptime={}&index={}&seq_no={}",
                     osutil::GetUptimeOfMs(), timetool::GetAccurateTime(), ::getpid(),
                     processUptime.count(), s.acknowledgeCounter.load(), seqNo);
}

bool ColdStart() {
  auto cold = flagging::IsColdstart();
  if (!cold) {
    log::GetLogger()
        .WithError(cold.error())
        .Error("Error encountered when detecting cold-start flag");
    return false;
  }
  return *cold;
}

// The reply check on every way out of a request.
httputil::TextReply CheckReply(httputil::TextReply reply) {
  const std::string msg = extractErrMsg(reply.text);
  if (msg.empty()) return reply;
  const log::Logger& logger = log::GetLogger();
  logger.Error("heart-beat: " + msg);
  FieldMiss miss = checkFieldsdMissErr(msg);
  if (miss.matched) {
    S().useFullFields.store(true);
    logger.Errorf("heart-beat request miss field[{}:{}] ", miss.fieldName, miss.fieldType);
    reply.err = base::Error("request field missing");
  }
  return reply;
}

void LogFailure(const char* urlField, const std::string& url, const httputil::TextReply& reply,
                const char* message) {
  log::GetLogger()
      .WithFields({{urlField, url}, {"response", log::Shorten(reply.text)}})
      .WithError(*reply.err)
      .Error(message);
}

// One more GET. Success decides the scheme the next ping starts with; a failure is logged.
bool TryAgain(const std::string& url, bool thenHttp, const char* urlField, const char* failure,
              httputil::TextReply& reply) {
  reply = util::HttpGetWithTimeout(url, kRequestTimeoutSecond, false);
  if (!reply.err) {
    thenHttp ? MoveToHttp() : MoveToHttps();
    return true;
  }
  LogFailure(urlField, url, reply, failure);
  return false;
}

httputil::TextReply SendRequest(bool isHttpScheme, const std::string& requestURL,
                                const std::string& switchedRequestURL, bool willSwitchScheme) {
  State& s = S();
  httputil::TextReply reply = util::HttpGetWithTimeout(requestURL, kRequestTimeoutSecond, false);
  if (!reply.err) return reply;

  const int status = httpbase::StatusCodeOf(*reply.err);
  if (status == 0 || status >= 500) {
    std::lock_guard retry(s.retryMutex);
    const SteadyTime now = s.clock->SteadyNow();
    if (!s.startTime || now - *s.startTime >= kRetryWindow) {
      s.retryCounter = 0;
      s.startTime = now;
    }
    if (s.retryCounter < kRetriesPerWindow) {
      Pause(kRetryPause);
      ++s.retryCounter;
      if (TryAgain(requestURL, isHttpScheme, "requestURL", "Retry failed", reply)) return reply;
      if (willSwitchScheme && TryAgain(switchedRequestURL, !isHttpScheme, "switchedRequestURL",
                                       "Retry failed with switched requestURL", reply)) {
        return reply;
      }
    } else {
      LogFailure("requestURL", requestURL, reply, "Retry too frequent");
    }
  }

  isHttpScheme ? MoveToHttps() : MoveToHttp();
  return {"", reply.err};
}

// Runs the recovery actions on a task of its own.
void StartRecoveryActions() {
  State& s = S();
  {
    std::lock_guard lock(s.tasksMu);
    ++s.recoveryTasks;
  }
  auto ended = [&s] {
    std::lock_guard lock(s.tasksMu);
    --s.recoveryTasks;
    s.tasksDone.notify_all();
  };
  try {
    std::thread([&s, ended] {
      {
        std::lock_guard lock(s.actionsWhenNetRecoverLock);
        if (s.actionsWhenNetRecover) {
          for (const auto& [name, action] : *s.actionsWhenNetRecover) {
            log::GetLogger().Infof("Execute action[{}] after network recover", name);
            action();
          }
        }
      }
      ended();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the next success tries again.
    ended();
    s.networkConnected.store(false);
    log::GetLogger().Errorf("Failed to start the network-recovery actions: {}", e.what());
  }
}

}  // namespace

void RegisterActionWhenNetRecover(const Actions& actions) {
  State& s = S();
  std::lock_guard lock(s.actionsWhenNetRecoverLock);
  if (!s.actionsWhenNetRecover) s.actionsWhenNetRecover.emplace();
  for (const auto& [name, action] : actions) (*s.actionsWhenNetRecover)[name] = action;
}

base::Result<void> InitHeartbeatTimer() {
  State& s = S();
  if (CurrentTimer()) return base::Fail(ErrTimerInitialized());
  std::lock_guard init(s.heartbeatTimerInitLock);
  if (CurrentTimer()) return base::Fail(ErrTimerInitialized());

  timermanager::TimerManager* manager =
      s.hooks.timers ? s.hooks.timers : timermanager::GetTimerManager();
  if (manager == nullptr) {
    return base::Fail(base::Error("Global TimerManager instance is not initialized"));
  }
  auto timer = manager->CreateTimerInNanoseconds(pingWithoutRetry, kTimerInterval);
  if (!timer) return base::Fail(timer.error());
  auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>((*timer)->Schedule());
  if (!schedule) {
    manager->DeleteTimer(*timer);
    return base::Fail(base::Error("Unexpected schedule type of heart-beat timer"));
  }
  schedule->NotImmediately();
  {
    std::lock_guard lock(s.timerMu);
    s.heartbeatTimer = *timer;
    s.timerOwner = manager;
  }
  if (auto started = (*timer)->Run(); !started) {
    {
      std::lock_guard lock(s.timerMu);
      s.heartbeatTimer.reset();
      s.timerOwner = nullptr;
    }
    manager->DeleteTimer(*timer);
    return base::Fail(started.error());
  }
  return {};
}

void PingwithRetries(int retryCount) {
  State& s = S();
  for (int i = 0; i < retryCount; ++i) {
    if (doPing()) {
      s.acknowledgeCounter.fetch_add(1);
      break;
    }
  }
  s.sendCounter.fetch_add(1);
}

void pingWithoutRetry() { PingwithRetries(1); }

base::Result<void> doPing() {
  State& s = S();
  const log::Logger& logger = log::GetLogger();
  const uint64_t seqNo = s.sendCounter.load();
  const std::string query =
      s.useFullFields.load() ? buildFullFieldsPingParams(seqNo) : buildPingParams(seqNo);

  bool isHttpScheme = false;
  {
    std::lock_guard lock(s.mu);
    if (s.tryHttp) {
      isHttpScheme = true;
    } else if (seqNo - s.lastHttpFailedSendCounter > kHttpsPingsBeforeHttp) {
      logger.Info("heart-beat by https more than 24*60 times, try http");
      s.tryHttp = true;
      isHttpScheme = true;
    }
  }
  // A managed instance always uses https.
  const bool willSwitchScheme = !instance::IsHybrid();
  if (!willSwitchScheme) isHttpScheme = false;

  const std::string urlWithoutScheme = util::GetServerHost() + kHeartbeatPath + query;
  httputil::TextReply reply = invokePingRequest(isHttpScheme, urlWithoutScheme, willSwitchScheme);
  if (reply.err) {
    const int64_t failed = s.consecutiveFailedCount.fetch_add(1) + 1;
    s.networkConnected.store(false);
    logger
        .WithFields({{"requestURLWithourScheme", urlWithoutScheme}, {"isHttpScheme", isHttpScheme}})
        .WithError(*reply.err)
        .Error("Failed to invoke ping request");
    if (failed >= 3) {
      if (auto reported = checknet::ReportNetworkBlockToSerialPort(*reply.err); !reported) {
        logger.WithError(reported.error()).Error("Report network block to serial port failed.");
      }
    }
    return base::Fail(*reply.err);
  }

  s.consecutiveFailedCount.store(0);
  bool wasConnected = false;
  if (s.networkConnected.compare_exchange_strong(wasConnected, true)) StartRecoveryActions();
  if (auto timer = CurrentTimer()) {
    auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule());
    if (!schedule) {
      logger.Error("Unexpected schedule type of heartbeat timer");
    } else {
      schedule->SetInterval(extractNextInterval(reply.text));
      timer->RefreshTimer();
    }
  }
  return {};
}

httputil::TextReply invokePingRequest(bool isHttpScheme, const std::string& urlWithoutScheme,
                                      bool willSwitchScheme) {
  const std::string httpURL = "http://" + urlWithoutScheme;
  const std::string httpsURL = "https://" + urlWithoutScheme;
  return CheckReply(SendRequest(isHttpScheme, isHttpScheme ? httpURL : httpsURL,
                                isHttpScheme ? httpsURL : httpURL, willSwitchScheme));
}

std::string buildPingParams(uint64_t seqNo) {
  std::string query = CommonParams(seqNo);
  if (S().acknowledgeCounter.load() == 0) {
    query +=
        fmt::format("&virt_type=kvm&os_version={}&az={}&machineid={}&cold_start={}",
                    util::QueryEscape(osutil::GetVersion()), util::QueryEscape(util::GetAzoneId()),
                    util::QueryEscape(S().machineId), ColdStart());
  }
  return query;
}

std::string buildFullFieldsPingParams(uint64_t seqNo) {
  std::string query = CommonParams(seqNo);
  query += fmt::format("&virt_type=kvm&lang={}&os_type=linux&os_version={}&app_version={}&az={}",
                       kLang, util::QueryEscape(osutil::GetVersion()), httpbase::AgentVersion(),
                       util::QueryEscape(util::GetAzoneId()));
  if (S().acknowledgeCounter.load() == 0) query += fmt::format("&cold_start={}", ColdStart());
  return query;
}

base::Duration extractNextInterval(const std::string& content) {
  const log::Logger& logger = log::GetLogger();
  nlohmann::json reply = jsonutil::ParseBounded(content);
  if (reply.is_discarded()) {
    logger.WithField("response", log::Shorten(content)).Error("Invalid json response");
    return RandomInterval();
  }
  auto it = reply.is_object() ? reply.find("nextInterval") : reply.end();
  if (!reply.is_object() || it == reply.end()) {
    logger.WithField("response", log::Shorten(content))
        .Error("nextInterval field not found in json response");
    return RandomInterval();
  }
  if (!it->is_number()) {
    logger.WithField("response", log::Shorten(content))
        .Error("Invalid nextInterval value in json response");
    return RandomInterval();
  }
  // Compared before any conversion, so that no value overflows.
  std::optional<int64_t> ms;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v >= kMinIntervalMs && v <= kMaxIntervalMs) ms = static_cast<int64_t>(v);
  } else if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= kMinIntervalMs && v <= kMaxIntervalMs) ms = v;
  } else {
    double v = std::trunc(it->get<double>());
    if (v >= kMinIntervalMs && v <= kMaxIntervalMs) ms = static_cast<int64_t>(v);
  }
  if (!ms) return RandomInterval();
  return std::chrono::milliseconds(*ms);
}

std::string extractErrMsg(const std::string& content) {
  nlohmann::json reply = jsonutil::ParseBounded(content);
  if (reply.is_discarded()) {
    log::GetLogger().WithField("response", log::Shorten(content)).Error("Invalid json response");
    return "";
  }
  if (!reply.is_object()) return "";
  auto it = reply.find("errMsg");
  if (it == reply.end()) return "";
  if (!it->is_string()) {
    log::GetLogger()
        .WithField("response", log::Shorten(content))
        .Error("Invalid errMsg value in json response");
    return "";
  }
  return it->get<std::string>();
}

FieldMiss checkFieldsdMissErr(const std::string& errMsg) {
  FieldMiss miss;
  miss.matched =
      re2::RE2::PartialMatch(errMsg, FieldMissRegexp(), &miss.fieldName, &miss.fieldType);
  return miss;
}

void ResetForTest(TestHooks hooks) {
  State& s = S();
  WaitRecoveryActionsForTest();
  std::shared_ptr<timermanager::Timer> timer;
  timermanager::TimerManager* owner = nullptr;
  {
    std::lock_guard lock(s.timerMu);
    timer = std::exchange(s.heartbeatTimer, nullptr);
    owner = std::exchange(s.timerOwner, nullptr);
  }
  if (timer && owner) owner->DeleteTimer(timer);
  {
    std::lock_guard lock(s.actionsWhenNetRecoverLock);
    s.actionsWhenNetRecover.reset();
  }
  {
    std::lock_guard lock(s.retryMutex);
    s.retryCounter = 0;
    s.startTime.reset();
  }
  std::lock_guard lock(s.mu);
  s.tryHttp = true;
  s.lastHttpFailedSendCounter = 0;
  s.sendCounter.store(0);
  s.acknowledgeCounter.store(0);
  s.useFullFields.store(false);
  s.networkConnected.store(false);
  s.consecutiveFailedCount.store(0);
  s.Start(std::move(hooks));
}

StateForTest GetStateForTest() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return {s.sendCounter.load(),           s.acknowledgeCounter.load(), s.tryHttp,
          s.lastHttpFailedSendCounter,    s.useFullFields.load(),      s.networkConnected.load(),
          s.consecutiveFailedCount.load()};
}

std::shared_ptr<timermanager::Timer> HeartbeatTimerForTest() { return CurrentTimer(); }

void WaitRecoveryActionsForTest() {
  State& s = S();
  std::unique_lock lock(s.tasksMu);
  s.tasksDone.wait(lock, [&] { return s.recoveryTasks == 0; });
}

}  // namespace morvex::heartbeat
