// Package host: the task processor that runs a command task's script on this machine. It
// decides where the script file lies and how it is named, which interpreter or launcher
// runs it, under which user, in which working directory and with which HOME, and whether a
// time-out or cancel kills the script's whole process tree or its main process alone.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/taskengine/models/models.h"
#include "base/error.h"
#include "common/process/process.h"

namespace morvex::host {

class HostProcessor final : public models::TaskProcessor {
 public:
  // Copied from the task record by the invocation.
  std::string TaskId;
  std::string CommandType;
  std::string CommandContent;
  int InvokeVersion = 0;
  std::string Repeat;
  int Timeout = 0;
  std::string TerminationMode;
  std::string CommandName;
  std::string WorkingDirectory;
  std::string Username;
  std::string WindowsUserPassword;  // not used on this system
  std::string Launcher;
  // Set by the invocation when the script holds resolved secret values: its file is then
  // removed after every run, whatever the repeat kind or the keep-script-file switch.
  bool SecretScript = false;

  base::Result<void> PreCheck(std::string* invalidParameter) override;
  base::Result<void> Prepare(const std::string& commandContent) override;
  process::RunResult SyncRun(process::Output stdoutWriter, process::Output stderrWriter,
                             process::Input stdinReader) override;
  base::Result<void> Cancel() override;
  base::Result<void> Cleanup(bool removeScriptFile) override;
  base::Result<void> SideEffect() override;
  std::string ExtraTarskParams() override { return ""; }
  // Lets a reused periodic invocation run again after a cancel.
  void ResetCancel();

  const std::string& EnvHomeDir() const { return envHomeDir_; }
  const std::string& RealWorkingDir() const { return realWorkingDir_; }
  const std::string& ScriptFilePath() const { return scriptFilePath_; }
  const std::string& InvokeCommand() const { return invokeCommand_; }
  const std::vector<std::string>& InvokeCommandArgs() const { return invokeCommandArgs_; }
  int ExitCode() const { return exitCode_; }
  int ResultStatus() const { return resultStatus_; }

 private:
  struct ScriptOwner {
    uid_t uid;
    gid_t gid;
  };
  base::Result<std::string> detectHomeDirectory();
  base::Result<std::string> detectWorkingDirectory(const std::string& home);
  base::Result<void> prepare();
  // The directory for a run as another user: the task's own, made with an unpredictable
  // name and kept for the invocation's later runs.
  base::Result<std::string> privateScriptDirectory();
  base::Result<void> saveScript(const ScriptOwner& owner, bool* reused);
  base::Result<std::string> pluginProgram(const std::string& word);
  void removeScriptFile();
  bool periodic() const;
  // Every repeat kind but "Once" and "NextRebootOnly" runs the file of an earlier run.
  bool reusesScriptFile() const;

  std::string envHomeDir_;
  std::string realWorkingDir_;
  std::string scriptFilePath_;
  std::string privateDir_;  // the run-as user's directory, removed with the file
  std::string invokeCommand_;
  std::vector<std::string> invokeCommandArgs_;
  int exitCode_ = 0;
  int resultStatus_ = 0;

  std::mutex mu_;  // guards processCmd_ and canceled_ between Cancel and the run
  std::shared_ptr<process::ProcessCmd> processCmd_;
  // A shell script in "Process" mode: told the script file once it is known.
  std::shared_ptr<processcollection::ShellScript> shellScript_;
  bool canceled_ = false;
};

// The script file's name: the command name and "-" (when it has a character that may stay),
// the task id, ".iv<n>" for an invocation version of 1 or more, then the extension. Only
// [A-Za-z0-9._-] of the command name and task id stay, other bytes become "_", and ".." never
// appears.
std::string ScriptFileName(const std::string& commandName, const std::string& taskId,
                           int invokeVersion, const std::string& extension);

}  // namespace morvex::host
