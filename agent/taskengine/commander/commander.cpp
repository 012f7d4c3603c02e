#include "agent/taskengine/commander/commander.h"

#include "agent/taskengine/taskerrors/taskerrors.h"

namespace morvex::commander {

CommanderProcessor::CommanderProcessor(models::RunTaskInfo taskInfo, int timeout,
                                       std::map<std::string, std::string> annotations,
                                       std::string commanderName)
    : taskInfo_(std::move(taskInfo)),
      timeout_(timeout),
      annotations_(std::move(annotations)),
      commanderName_(std::move(commanderName)) {}

base::Error CommanderProcessor::notFound() const {
  return taskerrors::NewLoadCommanderFailedError("Commander " + commanderName_ + " not found");
}

base::Result<void> CommanderProcessor::PreCheck(std::string* invalidParameter) {
  if (invalidParameter) *invalidParameter = "LoadCommanderFailed";
  return base::Fail(notFound());
}

base::Result<void> CommanderProcessor::Prepare(const std::string&) {
  return base::Fail(notFound());
}

process::RunResult CommanderProcessor::SyncRun(process::Output, process::Output, process::Input) {
  return {0, process::kStatusFail, notFound()};
}

base::Result<std::unique_ptr<CommanderProcessor>> NewCommanderProcessor(
    models::RunTaskInfo taskInfo, int timeout, std::map<std::string, std::string> annotations,
    std::string commanderName) {
  return std::make_unique<CommanderProcessor>(std::move(taskInfo), timeout, std::move(annotations),
                                              std::move(commanderName));
}

}  // namespace morvex::commander
