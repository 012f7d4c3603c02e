#include "agent/taskengine/report.h"

#include "agent/taskengine/periodic.h"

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

bool onTaskReportError(const std::string& taskId, const models::RunTaskRepeatType& repeat,
                       const std::string& errorCode, const std::string& status) {
  const bool periodic =
      repeat == models::RunTaskCron || repeat == models::RunTaskRate || repeat == models::RunTaskAt;
  if (errorCode == "TaskNotFound") {
    if (periodic) deletePeriodicTask(taskId);
    return true;
  }
  if (errorCode == "TaskStatusInvalid") {
    if (status == "Terminated" && periodic) deletePeriodicTask(taskId);
    return true;
  }
  return false;
}

}  // namespace morvex::taskengine
