// Package clientreport: short typed notes to the management server about events it should
// know of (crashes, failed updates, channel switches, resource limits), and the two crash
// handlers the crash guard calls. Depends on base, common/log and the agent's HTTP helpers
// (common/util); never on the channels or the task engine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::clientreport {

// Sent as {"type": ..., "info": ...}.
struct ClientReport {
  std::string ReportType;
  std::string Info;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("type", &ClientReport::ReportType),
                           jsonutil::Field("info", &ClientReport::Info));
  }
};

// The "info" of an "AgentUpdateFailure:" report.
struct UpdateFailure {
  jsonutil::Value UpdateInfo;  // the update record worked from, or null
  std::map<std::string, jsonutil::Value> FailureContext;
  std::string ErrorMessage;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("updateInfo", &UpdateFailure::UpdateInfo),
                           jsonutil::Field("failureContext", &UpdateFailure::FailureContext),
                           jsonutil::Field("errorMessage", &UpdateFailure::ErrorMessage));
  }
};

inline constexpr std::string_view kPath = "/tarsk/api/v1/exception/client_report";

// Compact JSON, every key present in field order, map keys sorted, "<", ">" and "&" inside
// texts as \u003c, \u003e and \u0026.
template <typename T>
base::Result<std::string> Encode(const T& v) {
  auto text = jsonutil::Write(jsonutil::ToValue(v));
  if (!text) return base::Fail(text.error());
  return jsonutil::EscapeHTML(*text);
}

// POSTs the report to the server, up to four attempts of 5 s each with pauses of 1, 2 and
// 4 s between them; the reply body, or the last error once all attempts failed. Blocks.
base::Result<std::string> SendReport(const ClientReport& report);

// Sends an "AgentPanic" report for the crash; with exit the fatal log line then ends the
// process with status 1, else an error line is written and the call returns.
void ReportPanic(const std::string& payload, const std::string& stacktrace, bool exit);
// The crash handlers: ReportPanic with exit true and false.
void LogAndReportPanic(const std::string& payload, const std::string& stacktrace);
void LogAndReportIgnorePanic(const std::string& payload, const std::string& stacktrace);

// Sends the failure as the report "AgentUpdateFailure:" + failureType.
base::Result<std::string> ReportUpdateFailure(const std::string& failureType,
                                              const UpdateFailure& failure);

// Tests only: how the pause between attempts is taken (null: sleeping).
void SetSleepForTest(std::function<void(std::chrono::seconds)> sleep);

}  // namespace morvex::clientreport
