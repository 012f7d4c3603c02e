#include "agent/taskengine/task.h"

namespace morvex::taskengine {

Task::Task(models::RunTaskInfo taskInfo, std::optional<timermanager::Location> scheduleLocation,
           FinishCallback onFinish, ReportErrorCallback onReportError,
           std::unique_ptr<models::TaskProcessor> processor)
    : taskInfo_(std::move(taskInfo)),
      scheduleLocation_(std::move(scheduleLocation)),
      onFinish_(std::move(onFinish)),
      onReportError_(std::move(onReportError)),
      processer_(std::move(processor)) {}

Task::~Task() = default;

base::Result<void> Task::PreCheck(bool) { return {}; }
TaskRunResult Task::Run() { return {}; }
void Task::Cancel(bool, bool) {
  std::lock_guard lock(cancelMut_);
  canceled_ = true;
}
bool Task::IsCancled() const {
  std::lock_guard lock(cancelMut_);
  return canceled_;
}
void Task::ResetCancel() {
  std::lock_guard lock(cancelMut_);
  canceled_ = false;
}
void Task::SendInvalidTask(const std::string&, const std::string&) {}
void Task::SendError(const std::string&, const std::string&, const std::string&) {}

base::Result<std::shared_ptr<Task>> NewTask(models::RunTaskInfo taskInfo,
                                            std::optional<timermanager::Location> scheduleLocation,
                                            FinishCallback onFinish,
                                            ReportErrorCallback onReportError) {
  return std::make_shared<Task>(std::move(taskInfo), std::move(scheduleLocation),
                                std::move(onFinish), std::move(onReportError), nullptr);
}

int ParseTimeout(const std::string&) { return 3600; }

}  // namespace morvex::taskengine
