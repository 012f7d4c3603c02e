#include "agent/taskengine/report.h"

namespace morvex::taskengine {

TaskReportResp parseTaskReportResp(std::string_view) { return {}; }

httputil::TextReply reportInvalidTask(const std::string&, int32_t, const std::string&,
                                      const std::string&, const std::string&) {
  return {};
}

httputil::TextReply sendStoppedOutput(const std::string&, int32_t, int64_t, int64_t, int32_t,
                                      int32_t, const std::string&, const std::string&) {
  return {};
}

bool onTaskReportError(const std::string&, const models::RunTaskRepeatType&,
                       const std::string& errorCode, const std::string&) {
  return errorCode == "TaskNotFound" || errorCode == "TaskStatusInvalid";
}

}  // namespace morvex::taskengine
