// Package commander: the task processor that hands a script to a commander plug-in instead
// of running it here. One processor drives one task through its commander under one
// submission id: pre-check, prepare, submit, then the output and the one final status the
// commander sends back through the agent's PellonAgent service, which finds the running
// submission in this package's table. Depends on base, common (log, process, util), the
// task records, the task errors, the commander manager and the commander protocol's server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/taskengine/models/models.h"
#include "base/error.h"
#include "common/log/log.h"
#include "common/process/process.h"
#include "interprocess/commander/server/server.h"

namespace morvex::commandermanager {
class Commander;
}  // namespace morvex::commandermanager

namespace morvex::commander {

// How much longer than the task's time-out each call to the commander may take.
inline constexpr std::chrono::seconds kCallMargin{60};
// How much longer than the task's time-out the final status may take to arrive.
inline constexpr std::chrono::seconds kStatusMargin{3};

// The state of one run of a submission, shared by its processor, the table of running
// submissions and the service threads that found it there: the writers (dropped when the
// run ends, so a late piece writes nothing) and the first-wins final status.
class RunningSubmission final : public server::Submission {
 public:
  RunningSubmission(process::Output stdoutWriter, process::Output stderrWriter);

  // To the output writer, else the error writer, else nowhere; one piece at a time, in the
  // order the calls arrive.
  void WriteOutput(const std::string& output) override;
  // Only the first call counts; it raises the done signal.
  void SetFinalStatus(int exitCode, int taskStatus, std::optional<base::Error> taskError) override;

  // Waits until done or until the deadline; whether it is done.
  bool WaitDone(std::chrono::steady_clock::time_point deadline);
  // The final status once done: exit code, run status and error.
  process::RunResult Result() const;
  // Sets the status of a run whose commander did not report in time, unless a final status
  // came first (then waits for its done signal). Keeps the exit code as it was.
  void TimeOut();
  // Drops the writers (waiting for a piece being written) and raises done.
  void End();

 private:
  void raiseDone();

  std::mutex writeMu_;  // one piece at a time; guards the writers
  process::Output stdout_;
  process::Output stderr_;

  std::atomic<bool> isResSetted_{false};
  int exitCode_ = 0;
  int resStatus_ = process::kStatusSuccess;
  std::optional<base::Error> resError_;

  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

// The process-wide table of running submissions. FindCommanderTask: the running submission,
// or "submission not exist", or "type convert failed" for an entry of another kind.
base::Result<std::shared_ptr<RunningSubmission>> FindCommanderTask(const std::string& submissionId);
// Enters a submission; "submission duplicated" when the id is present (which stays).
base::Result<void> EnterSubmission(const std::string& submissionId,
                                   std::shared_ptr<server::Submission> submission);
// Removes the entry if it is this submission.
void RemoveSubmission(const std::string& submissionId, const server::Submission* submission);
// Makes the table the PellonAgent service's lookup of running submissions; done once as the
// first processor is made, again by tests that changed the lookup.
void InstallSubmissionLookup();

// Changes the margin of each call to the commander (tests); zero or less: kCallMargin.
void SetCallMarginForTest(std::chrono::milliseconds margin);

class CommanderProcessor final : public models::TaskProcessor {
 public:
  CommanderProcessor(const models::RunTaskInfo& taskInfo, int timeout,
                     std::map<std::string, std::string> annotations, std::string commanderName);

  // Gets the running commander and has it check the task; on success the report
  // parameters gain the commander's version and its own parameters.
  base::Result<void> PreCheck(std::string* invalidParameter) override;
  base::Result<void> Prepare(const std::string& content) override;
  // Submits and waits for the final status, at most the time-out plus kStatusMargin.
  process::RunResult SyncRun(process::Output stdoutWriter, process::Output stderrWriter,
                             process::Input stdinReader) override;
  base::Result<void> Cancel() override;
  // The commander owns its files: the flag is not used.
  base::Result<void> Cleanup(bool removeScriptFile) override;
  base::Result<void> SideEffect() override;
  std::string ExtraTarskParams() override;

  const std::string& SubmissionId() const { return submissionId_; }
  const std::string& CommanderName() const { return commanderName_; }

  std::string TaskId;
  std::string CommandType;
  std::string CommandContent;
  int InvokeVersion = 0;
  models::RunTaskRepeatType Repeat;
  int Timeout = 0;
  std::string WorkingDirectory;
  std::string Username;
  std::string Password;
  std::map<std::string, std::string> Annotation;

 private:
  // The current client of the commander, or "StartCommanderFailed.ClientNotCreated".
  base::Result<std::shared_ptr<client::CommanderClient>> client() const;
  base::Context callContext() const;
  // Runs one clean-up call of the commander, logging failed on failure.
  template <typename Call>
  base::Result<void> simpleCall(Call call, const char* failed);

  std::string commanderName_;
  std::string submissionId_;
  std::string baseParams_;  // "&commanderName=<name>"
  log::Entry logger_;
  std::shared_ptr<commandermanager::Commander> commander_;

  mutable std::mutex paramsMu_;  // reports of another thread read the parameters
  std::string extraTarskParams_;
};

// Never fails.
base::Result<std::unique_ptr<CommanderProcessor>> NewCommanderProcessor(
    models::RunTaskInfo taskInfo, int timeout, std::map<std::string, std::string> annotations,
    std::string commanderName);

}  // namespace morvex::commander
