#include "common/metrics/metrics.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chan.h"
#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"

namespace morvex::metrics {
namespace {

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string BuildCommonInfo() {
  nlohmann::ordered_json info;
  info["arch"] = osutil::GetOsArch();
  info["instanceId"] = util::GetInstanceId();
  info["osVersion"] = osutil::GetVersion();
  info["virtualType"] = osutil::GetVirtualType();
  info["distribution"] = osutil::PlatformName().value + " " + osutil::PlatformVersion().value;
  info["kernelVersion"] = osutil::GetKernelVersion();
  return Dump(info);
}

struct CommonInfo {
  std::mutex mu;
  std::optional<std::string> text;
};

CommonInfo& commonInfo() {
  static CommonInfo info;
  return info;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process's background sender; never destroyed, so that the end of the process does not
// wait for a request.
Reporter& ProcessReporter() {
  static Reporter* reporter = new Reporter([](const std::string& url, const std::string& body) {
    // The exchange is logged by the helper; nothing else is done with its result.
    (void)util::HttpPost(url, body, "");
  });
  return *reporter;
}

}  // namespace

// --- the event ---

std::string MetricsEvent::ToJSON() const {
  nlohmann::ordered_json j;
  j["eventId"] = EventId;
  j["category"] = Category;
  j["subCategory"] = SubCategory;
  j["eventLevel"] = EventLevel;
  j["eventTime"] = EventTime;
  j["common"] = Common;
  j["keywords"] = KeyWords;
  return Dump(j);
}

void MetricsEvent::ReportEvent() const {
  std::string body = ToJSON();
  std::string url = util::GetMetricsService();
  ProcessReporter().Report(std::move(url), std::move(body));
}

void MetricsEvent::ReportEventSync() const {
  (void)util::HttpPost(util::GetMetricsService(), ToJSON(), "");
}

std::string getCommonInfoStr() {
  auto& info = commonInfo();
  std::lock_guard lock(info.mu);
  if (!info.text) info.text = BuildCommonInfo();
  return *info.text;
}

std::string genKeyWordsStr(const std::vector<std::string>& keywords) {
  if (keywords.size() < 2) return "";
  std::map<std::string, std::string> pairs;
  for (size_t i = 0; i + 1 < keywords.size(); i += 2) pairs[keywords[i]] = keywords[i + 1];
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [key, value] : pairs) j[key] = value;
  return Dump(j);
}

MetricsEvent NewMetricsEvent(std::string eventId, std::string category, std::string subCategory,
                             std::string eventLevel, const std::vector<std::string>& keywords) {
  MetricsEvent event;
  event.EventId = std::move(eventId);
  event.Category = std::move(category);
  event.SubCategory = std::move(subCategory);
  event.EventLevel = std::move(eventLevel);
  event.EventTime = NowMillis();
  event.Common = getCommonInfoStr();
  event.KeyWords = genKeyWordsStr(keywords);
  return event;
}

MetricsEvent GetChannelFailEvent(std::string subCategory,
                                 const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.channel.failed", "CHANNEL", std::move(subCategory), "ERROR",
                         keywords);
}
MetricsEvent GetChannelSwitchEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.channel.switch", "CHANNEL", "", "INFO", keywords);
}
MetricsEvent GetUpdateFailedEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.update.failed", "UPDATE", "", "ERROR", keywords);
}
MetricsEvent GetTaskFailedEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.task.failed", "TASK", "", "ERROR", keywords);
}
MetricsEvent GetTaskWarnEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.task.warn", "TASK", "", "WARN", keywords);
}
MetricsEvent GetHybridRegisterEvent() {
  return NewMetricsEvent("agent.hybrid.register", "HYBRID", "register", "INFO", {});
}
MetricsEvent GetHybridUnregisterEvent() {
  return NewMetricsEvent("agent.hybrid.unregister", "HYBRID", "unregister", "INFO", {});
}
MetricsEvent GetSessionFailedEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.session.failed", "SESSION", "", "ERROR", keywords);
}
MetricsEvent GetCpuOverloadEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.pref.cup.overload", "PERF", "cpu", "ERROR", keywords);
}
MetricsEvent GetMemOverloadEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.pref.mem.overload", "PERF", "mem", "ERROR", keywords);
}
MetricsEvent GetPerfSampleEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.pref.sample", "PERF", "", "INFO", keywords);
}
MetricsEvent GetBaseStartupEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.startup", "STARTUP", "", "INFO", keywords);
}
MetricsEvent GetBaseStoppedEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.stopped", "STOPPED", "", "INFO", keywords);
}
MetricsEvent GetShutDownFailedEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.shutdown.failed", "SHUTDOWN", "", "ERROR", keywords);
}
MetricsEvent GetKdumpServiceStatusEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.kdump", "KDUMP", "", "INFO", keywords);
}
MetricsEvent GetPluginLocalListEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.plugin.locallist", "PLUGIN", "", "INFO", keywords);
}
MetricsEvent GetPluginUpdateEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.plugin.update", "PLUGIN", "", "INFO", keywords);
}
MetricsEvent GetLinuxGuestOSPanicEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("Linux-GuestOS-Panic", "PANIC", "guestos", "INFO", keywords);
}
MetricsEvent GetAgentLastPanicEvent(const std::vector<std::string>& keywords) {
  return NewMetricsEvent("agent.last.panic", "PANIC", "", "INFO", keywords);
}

void ResetCommonInfoForTest() {
  auto& info = commonInfo();
  std::lock_guard lock(info.mu);
  info.text.reset();
}

// --- the background sender ---

struct Reporter::State {
  State(Sender s, Clock c, size_t capacity)
      : sender(std::move(s)), clock(std::move(c)), queue(capacity) {}

  struct Item {
    std::string url;
    std::string body;
  };

  Sender sender;
  Clock clock;
  base::Chan<Item> queue;

  std::mutex reportMutex;
  uint16_t reportCounter = 0;
  std::optional<std::chrono::steady_clock::time_point> windowStart;

  // The limiter: the first kReportLimit events pass; afterwards a window of kReportLimit
  // events opens with the first event more than kWindow after the previous window opened.
  bool Allow() {
    std::lock_guard lock(reportMutex);
    auto now = clock ? clock() : std::chrono::steady_clock::now();
    if (reportCounter < kReportLimit) {
      ++reportCounter;
      return true;
    }
    if (!windowStart || now - *windowStart > kWindow) {
      reportCounter = 1;
      windowStart = now;
      return true;
    }
    return false;
  }

  void Run() {
    while (auto item = queue.Recv()) sender(item->url, item->body);
  }
};

Reporter::Reporter(Sender sender, Clock clock, size_t capacity)
    : state_(std::make_shared<State>(std::move(sender), std::move(clock), capacity)) {
  startWorker();
}

Reporter::~Reporter() {
  state_->queue.Close();
  std::lock_guard lock(workerMutex_);
  if (worker_.joinable()) worker_.join();
}

void Reporter::startWorker() {
  std::lock_guard lock(workerMutex_);
  if (worker_.joinable()) return;
  auto worker = base::StartJoinableWithDefaultPanicHandler(
      [state = state_](std::stop_token) { state->Run(); });
  if (!worker) {
    // What is queued waits for the next report's try.
    log::GetLogger().WithError(worker.error()).Warn("metrics event sender not started");
    return;
  }
  worker_ = std::move(*worker);
  workerStarted_ = true;
}

bool Reporter::Report(std::string url, std::string body) {
  if (!state_->Allow()) return false;
  if (!state_->queue.TrySend({std::move(url), std::move(body)})) {
    log::GetLogger().Warn("metrics event queue is full, event dropped");
    return false;
  }
  if (!workerStarted_.load()) startWorker();
  return true;
}

}  // namespace morvex::metrics
