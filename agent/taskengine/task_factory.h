// The registry of queued and running invocations, by task id (package taskengine).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/taskengine/task.h"
#include "base/error.h"

namespace morvex::taskengine {

// "Task name duplicated".
const base::Error& ErrTaskNameDuplicated();

// Every operation holds the registry's lock for its whole duration.
class TaskFactory {
 public:
  // AddNamedTask under the task's own id.
  base::Result<void> AddTask(std::shared_ptr<Task> task);
  // A name already present is logged ("Add named task failed: duplicated taskId <name>") and
  // refused with ErrTaskNameDuplicated; the first entry stays.
  base::Result<void> AddNamedTask(const std::string& name, std::shared_ptr<Task> task);
  // The task, or nullptr when the name is absent.
  std::shared_ptr<Task> GetTask(const std::string& name) const;
  // Deletes the entry; an absent name is no error.
  void RemoveTaskByName(const std::string& name);
  bool ContainsTaskByName(const std::string& name) const;
  bool IsAnyTaskRunning() const;
  // Whether a registered task's record has an empty cron field (a one-time task).
  bool IsAnyNonPeriodicTaskRunning() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

// The process-wide registry, created on first use.
TaskFactory& GetTaskFactory();

}  // namespace morvex::taskengine
