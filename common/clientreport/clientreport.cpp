#include "common/clientreport/clientreport.h"

#include <mutex>
#include <thread>

#include "common/log/log.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"

namespace morvex::clientreport {
namespace {

constexpr int kAttempts = 4;
constexpr int kTimeoutSecond = 5;

struct PanicInfo {
  std::string Panic;
  std::string Stacktrace;
  bool Ignore = false;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("panic", &PanicInfo::Panic),
                           jsonutil::Field("stacktrace", &PanicInfo::Stacktrace),
                           jsonutil::Field("ignore", &PanicInfo::Ignore));
  }
};

std::mutex sleepMu;
std::function<void(std::chrono::seconds)>& SleepHook() {
  static std::function<void(std::chrono::seconds)> hook;
  return hook;
}

void Sleep(std::chrono::seconds d) {
  std::function<void(std::chrono::seconds)> hook;
  {
    std::lock_guard lock(sleepMu);
    hook = SleepHook();
  }
  if (hook) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace

void SetSleepForTest(std::function<void(std::chrono::seconds)> sleep) {
  std::lock_guard lock(sleepMu);
  SleepHook() = std::move(sleep);
}

base::Result<std::string> SendReport(const ClientReport& report) {
  auto payload = Encode(report);
  if (!payload) return base::Fail(payload.error());
  const std::string url = "https://" + util::GetServerHost() + std::string(kPath);
  std::optional<base::Error> last;
  for (int i = 0; i < kAttempts; ++i) {
    auto reply = util::HttpPostWithTimeout(url, *payload, "", kTimeoutSecond, false);
    if (!reply.err) return std::move(reply.text);
    last = std::move(reply.err);
    if (i + 1 < kAttempts) Sleep(std::chrono::seconds(1 << i));
  }
  log::GetLogger()
      .WithFields({{"requestURL", url}, {"requestPayload", *payload}})
      .Error("Network is unavailable for client report request");
  return base::Fail(*last);
}

void ReportPanic(const std::string& payload, const std::string& stacktrace, bool exit) {
  const auto& logger = log::GetLogger();
  auto info = Encode(PanicInfo{payload, stacktrace, !exit});
  if (!info) {
    logger.WithError(info.error()).Error("Failed to stringify panic information");
  } else {
    ClientReport report{"AgentPanic", *info};
    if (auto sent = SendReport(report); !sent) {
      logger.WithField("report", Encode(report).value_or(""))
          .WithError(sent.error())
          .Error("Failed to send panic report");
    }
  }
  if (exit) {
    logger.Fatalf("panic: {}\n\n{}", payload, stacktrace);
  } else {
    logger.Errorf("panic ignored: {}\n\n{}", payload, stacktrace);
  }
}

void LogAndReportPanic(const std::string& payload, const std::string& stacktrace) {
  ReportPanic(payload, stacktrace, true);
}

void LogAndReportIgnorePanic(const std::string& payload, const std::string& stacktrace) {
  ReportPanic(payload, stacktrace, false);
}

base::Result<std::string> ReportUpdateFailure(const std::string& failureType,
                                              const UpdateFailure& failure) {
  auto info = Encode(failure);
  if (!info) return base::Fail(info.error());
  return SendReport({"AgentUpdateFailure:" + failureType, *info});
}

}  // namespace morvex::clientreport
