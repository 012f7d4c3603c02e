#include "agent/startup/task_engine.h"

#include "agent/taskengine/fetch.h"

namespace morvex::startup {
namespace {

class TaskEngineOverTaskengine final : public TaskEngine {
 public:
  void EnableFetching() override { taskengine::EnableFetchingTask(); }
  bool StartupFetched() override { return taskengine::IsStartupFetched(); }
  int Fetch(bool fromKick, const std::string& taskId, int taskType) override {
    return taskengine::Fetch(fromKick, taskId, taskType);
  }
};

}  // namespace

std::shared_ptr<TaskEngine> NewTaskEngine() { return std::make_shared<TaskEngineOverTaskengine>(); }

}  // namespace morvex::startup
