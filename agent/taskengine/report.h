// Task reports (package taskengine): the reports the dispatch and the schedules send
// directly, and the reply every report gets. The reports of one invocation are methods of
// Task (task.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/taskengine/models/models.h"
#include "common/httputil/httputil.h"

namespace morvex::taskengine {

// The JSON reply of every report.
struct TaskReportResp {
  std::string ErrorCode;  // empty when the server accepted the report
  std::string Status;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("errorCode", &TaskReportResp::ErrorCode),
                           jsonutil::Field("status", &TaskReportResp::Status));
  }
};

// Lenient: a reply that is not JSON counts as one without an error code (logged); in an
// object where some value has the wrong type, the keys that decoded are kept.
TaskReportResp parseTaskReportResp(std::string_view reply);

// The invalid report: param and value escaped, then the extra query text. 4 tries 2 s
// apart; the last try's reply and error, not parsed.
httputil::TextReply reportInvalidTask(const std::string& taskId, int32_t invokeVersion,
                                      const std::string& param, const std::string& value,
                                      const std::string& extra);

// The stopped report (result "killed", "failed" or "completed"), the output as body. 4
// tries 2 s apart; the last try's reply and error, not parsed.
httputil::TextReply sendStoppedOutput(const std::string& taskId, int32_t invokeVersion,
                                      int64_t start, int64_t end, int32_t exitCode, int32_t dropped,
                                      const std::string& output, const std::string& result);

// The one-time half of the dispatch's report-error callback: true for "TaskNotFound" and
// "TaskStatusInvalid".
bool onTaskReportError(const std::string& taskId, const models::RunTaskRepeatType& repeat,
                       const std::string& errorCode, const std::string& status);

}  // namespace morvex::taskengine
