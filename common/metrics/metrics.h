// Package metrics: events that tell the management server something noteworthy happened
// (channel failures, task and session failures, updates, start and stop, overloads, panics,
// plug-in changes), posted as JSON to its metrics path, in the background under a rate limit
// or at once. Depends on base, common/log, common/util (the HTTP helpers and instance facts)
// and common/util/osutil; never on the packages that send events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvex::metrics {

// One event. Written as a JSON object with the keys "eventId", "category", "subCategory",
// "eventLevel", "eventTime", "common" and "keywords" in this order, every key present.
struct MetricsEvent {
  std::string EventId;
  std::string Category;
  std::string SubCategory;
  std::string EventLevel;  // "INFO", "WARN" or "ERROR"
  int64_t EventTime = 0;   // milliseconds since 1970-01-01 UTC
  std::string Common;      // the common-info JSON text
  std::string KeyWords;    // a JSON object of texts as text, or ""

  // The event's JSON text (bytes that are not UTF-8 become U+FFFD).
  std::string ToJSON() const;

  // Sends the event in the background and returns at once, under the process's rate limit:
  // the first 100 events are sent; afterwards at most 100 within a window that opens with
  // the first event more than 10 minutes after the previous window opened; the others are
  // dropped. Events reach the server one at a time, in the order reported.
  void ReportEvent() const;
  // Sends the event on the caller's thread, without rate limit; returns when the request
  // has ended. Failures are only logged.
  void ReportEventSync() const;
};

// The machine's description carried by every event, gathered on first use and then kept:
// a JSON object with "arch", "instanceId", "osVersion", "virtualType", "distribution" and
// "kernelVersion".
std::string getCommonInfoStr();

// The keywords text for a list of key, value, key, value ...: a JSON object of texts (keys in
// ascending byte order, a repeated key keeps its last value), or "" for fewer than two texts.
// A last text without its value is left out.
std::string genKeyWordsStr(const std::vector<std::string>& keywords);

// A new event stamped with the current time, the common info and the keywords.
MetricsEvent NewMetricsEvent(std::string eventId, std::string category, std::string subCategory,
                             std::string eventLevel, const std::vector<std::string>& keywords);

MetricsEvent GetChannelFailEvent(std::string subCategory, const std::vector<std::string>& keywords);
MetricsEvent GetChannelSwitchEvent(const std::vector<std::string>& keywords);
MetricsEvent GetUpdateFailedEvent(const std::vector<std::string>& keywords);
MetricsEvent GetTaskFailedEvent(const std::vector<std::string>& keywords);
MetricsEvent GetTaskWarnEvent(const std::vector<std::string>& keywords);
MetricsEvent GetHybridRegisterEvent();
MetricsEvent GetHybridUnregisterEvent();
MetricsEvent GetSessionFailedEvent(const std::vector<std::string>& keywords);
MetricsEvent GetCpuOverloadEvent(const std::vector<std::string>& keywords);
MetricsEvent GetMemOverloadEvent(const std::vector<std::string>& keywords);
MetricsEvent GetPerfSampleEvent(const std::vector<std::string>& keywords);
MetricsEvent GetBaseStartupEvent(const std::vector<std::string>& keywords);
MetricsEvent GetBaseStoppedEvent(const std::vector<std::string>& keywords);
MetricsEvent GetShutDownFailedEvent(const std::vector<std::string>& keywords);
MetricsEvent GetKdumpServiceStatusEvent(const std::vector<std::string>& keywords);
MetricsEvent GetPluginLocalListEvent(const std::vector<std::string>& keywords);
MetricsEvent GetPluginUpdateEvent(const std::vector<std::string>& keywords);
MetricsEvent GetLinuxGuestOSPanicEvent(const std::vector<std::string>& keywords);
MetricsEvent GetAgentLastPanicEvent(const std::vector<std::string>& keywords);

// The background sender: a rate limiter and one long-lived thread fed by a queue. The
// limiter decides when an event is reported; events it lets through are queued and sent one
// after another, so no event the limit allows is lost to a full queue (the limit keeps far
// fewer events pending than the queue holds).
class Reporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sender = std::function<void(const std::string& url, const std::string& body)>;

  static constexpr uint16_t kReportLimit = 100;
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr size_t kQueueCapacity = 1024;

  // An empty clock is the steady clock. When no thread can be had for the sender, events
  // wait in the queue and each report tries again to start it.
  explicit Reporter(Sender sender, Clock clock = {}, size_t capacity = kQueueCapacity);
  // Sends what is queued, then ends the thread.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Takes the limiter's decision and queues the event when it may go; false when dropped.
  bool Report(std::string url, std::string body);

 private:
  void startWorker();

  struct State;
  std::shared_ptr<State> state_;
  std::mutex workerMutex_;
  std::atomic<bool> workerStarted_{false};
  std::jthread worker_;
};

// Tests only: forgets the common info, so that the next event gathers it anew.
void ResetCommonInfoForTest();

}  // namespace morvex::metrics
