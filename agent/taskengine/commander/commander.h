// Package commander: the task processor that hands a script to a commander plug-in. Until
// the commander side exists, every commander counts as missing: the pre-check fails with
// the commander error "CommanderNotFound.LoadCommanderFailed", so such a task is reported
// invalid and never runs on this machine.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/taskengine/models/models.h"
#include "base/error.h"

namespace morvex::commander {

class CommanderProcessor final : public models::TaskProcessor {
 public:
  CommanderProcessor(models::RunTaskInfo taskInfo, int timeout,
                     std::map<std::string, std::string> annotations, std::string commanderName);

  base::Result<void> Cancel() override { return {}; }
  base::Result<void> Cleanup(bool) override { return {}; }
  std::string ExtraTarskParams() override { return ""; }
  base::Result<void> PreCheck(std::string* invalidParameter) override;
  base::Result<void> Prepare(const std::string& content) override;
  base::Result<void> SideEffect() override { return {}; }
  process::RunResult SyncRun(process::Output, process::Output, process::Input) override;

  const std::string& CommanderName() const { return commanderName_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }
  int Timeout() const { return timeout_; }

 private:
  base::Error notFound() const;

  models::RunTaskInfo taskInfo_;
  int timeout_;
  std::map<std::string, std::string> annotations_;
  std::string commanderName_;
};

// Never fails.
base::Result<std::unique_ptr<CommanderProcessor>> NewCommanderProcessor(
    models::RunTaskInfo taskInfo, int timeout, std::map<std::string, std::string> annotations,
    std::string commanderName);

}  // namespace morvex::commander
