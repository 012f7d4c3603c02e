// The invocation of one run task as the registry holds it: the server's record. The run
// itself (checks, reports, processor) builds on this type.
#pragma once

#include "agent/taskengine/models/models.h"

namespace morvex::taskengine {

class Task {
 public:
  explicit Task(models::RunTaskInfo taskInfo) : taskInfo_(std::move(taskInfo)) {}
  virtual ~Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const models::RunTaskInfo& TaskInfo() const { return taskInfo_; }

 protected:
  models::RunTaskInfo taskInfo_;
};

}  // namespace morvex::taskengine
