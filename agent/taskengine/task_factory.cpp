#include "agent/taskengine/task_factory.h"

#include "common/log/log.h"

namespace morvex::taskengine {

const base::Error& ErrTaskNameDuplicated() {
  static const base::Error err("Task name duplicated");
  return err;
}

base::Result<void> TaskFactory::AddTask(std::shared_ptr<Task> task) {
  std::string name = task->TaskInfo().TaskId;
  return AddNamedTask(name, std::move(task));
}

base::Result<void> TaskFactory::AddNamedTask(const std::string& name, std::shared_ptr<Task> task) {
  std::lock_guard lock(m_);
  if (!tasks_.try_emplace(name, std::move(task)).second) {
    log::GetLogger().Error("Add named task failed: duplicated taskId " + name);
    return base::Fail(ErrTaskNameDuplicated());
  }
  return {};
}

std::shared_ptr<Task> TaskFactory::GetTask(const std::string& name) const {
  std::lock_guard lock(m_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : it->second;
}

void TaskFactory::RemoveTaskByName(const std::string& name) {
  std::lock_guard lock(m_);
  tasks_.erase(name);
}

bool TaskFactory::ContainsTaskByName(const std::string& name) const {
  std::lock_guard lock(m_);
  return tasks_.count(name) != 0;
}

bool TaskFactory::IsAnyTaskRunning() const {
  std::lock_guard lock(m_);
  return !tasks_.empty();
}

bool TaskFactory::IsAnyNonPeriodicTaskRunning() const {
  std::lock_guard lock(m_);
  for (const auto& [name, task] : tasks_) {
    if (task->TaskInfo().Cronat.empty()) return true;
  }
  return false;
}

TaskFactory& GetTaskFactory() {
  static TaskFactory factory;
  return factory;
}

}  // namespace morvex::taskengine
