// Package models: the task records the task engine shares (run, stop and test tasks, file
// tasks, sessions, output settings, repeat kinds) with their JSON keys, and the interface
// through which a task checks, prepares, runs and cleans up its script. Depends on base,
// common/process (the output and input streams) and common/util/jsonutil only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "common/process/process.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::models {

// How a task's output is reported.
struct OutputInfo {
  int32_t Interval = 0;  // running-output period in ms; below 1000 counts as 1000
  int32_t LogQuota = 0;  // bytes of output kept for the reports
  bool SkipEmpty = false;
  bool SendStart = false;

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("interval", &OutputInfo::Interval),
                           jsonutil::Field("logQuota", &OutputInfo::LogQuota),
                           jsonutil::Field("skipEmpty", &OutputInfo::SkipEmpty),
                           jsonutil::Field("sendStart", &OutputInfo::SendStart));
  }
  bool operator==(const OutputInfo&) const = default;
};

// How often a task runs.
using RunTaskRepeatType = std::string;

inline constexpr std::string_view RunTaskOnce = "Once";
inline constexpr std::string_view RunTaskCron = "Period";
inline constexpr std::string_view RunTaskRate = "Rate";
inline constexpr std::string_view RunTaskAt = "At";
inline constexpr std::string_view RunTaskEveryReboot = "EveryReboot";
inline constexpr std::string_view RunTaskNextRebootOnly = "NextRebootOnly";

// One run, stop or test task (the entry's "task").
struct RunTaskInfo {
  std::string InstanceId;
  std::string CommandType;
  std::string TaskId;
  std::string CommandId;
  bool EnableParameter = false;
  std::string TimeOut;
  std::string CommandName;
  int32_t InvokeVersion = 0;
  std::string Content;
  std::string WorkingDir;
  std::string Args;
  std::string Cronat;
  std::string Username;
  std::string Password;
  int64_t CreationTime = 0;
  std::string ContainerId;
  std::string ContainerName;
  std::map<std::string, std::string> BuiltinParameters;
  std::string TerminationMode;
  std::string Launcher;
  // Not under "task": taken from the entry's "output" and "repeat".
  OutputInfo Output;
  RunTaskRepeatType Repeat;

  static auto JsonFields() {
    using R = RunTaskInfo;
    return std::make_tuple(
        jsonutil::Field("instanceId", &R::InstanceId), jsonutil::Field("type", &R::CommandType),
        jsonutil::Field("taskID", &R::TaskId), jsonutil::Field("commandId", &R::CommandId),
        jsonutil::Field("enableParameter", &R::EnableParameter),
        jsonutil::Field("timeOut", &R::TimeOut), jsonutil::Field("commandName", &R::CommandName),
        jsonutil::Field("invokeVersion", &R::InvokeVersion),
        jsonutil::Field("commandContent", &R::Content),
        jsonutil::Field("workingDirectory", &R::WorkingDir), jsonutil::Field("args", &R::Args),
        jsonutil::Field("cron", &R::Cronat), jsonutil::Field("username", &R::Username),
        jsonutil::Field("windowsPasswordName", &R::Password),
        jsonutil::Field("creationTime", &R::CreationTime),
        jsonutil::Field("containerId", &R::ContainerId),
        jsonutil::Field("containerName", &R::ContainerName),
        jsonutil::Field("builtInParameter", &R::BuiltinParameters),
        jsonutil::Field("terminationMode", &R::TerminationMode),
        jsonutil::Field("launcher", &R::Launcher));
  }
  bool operator==(const RunTaskInfo&) const = default;
};

// One file to write (the entry's "task").
struct SendFileTaskInfo {
  std::string Content;
  std::string ContentType;
  std::string Destination;
  std::string Group;
  std::string Mode;
  std::string Name;
  bool Overwrite = false;
  std::string Owner;
  std::string Signature;
  std::string TaskID;
  int64_t Timeout = 0;
  // Not under "task": taken from the entry's "output".
  OutputInfo Output;

  static auto JsonFields() {
    using S = SendFileTaskInfo;
    return std::make_tuple(
        jsonutil::Field("content", &S::Content), jsonutil::Field("contentType", &S::ContentType),
        jsonutil::Field("destination", &S::Destination), jsonutil::Field("group", &S::Group),
        jsonutil::Field("mode", &S::Mode), jsonutil::Field("name", &S::Name),
        jsonutil::Field("overwrite", &S::Overwrite), jsonutil::Field("owner", &S::Owner),
        jsonutil::Field("signature", &S::Signature), jsonutil::Field("taskID", &S::TaskID),
        jsonutil::Field("timeout", &S::Timeout));
  }
  bool operator==(const SendFileTaskInfo&) const = default;
};

// One interactive session to open.
struct SessionTaskInfo {
  std::string CmdContent;
  std::string Username;
  std::string Password;
  std::string SessionId;
  std::string WebsocketUrl;
  std::string TargetHost;
  std::string PortNumber;
  int32_t FlowLimit = 0;  // bits per second

  static auto JsonFields() {
    using S = SessionTaskInfo;
    return std::make_tuple(
        jsonutil::Field("cmdContent", &S::CmdContent), jsonutil::Field("username", &S::Username),
        jsonutil::Field("windowsPasswordName", &S::Password),
        jsonutil::Field("channelId", &S::SessionId),
        jsonutil::Field("websocketUrl", &S::WebsocketUrl),
        jsonutil::Field("targetHost", &S::TargetHost),
        jsonutil::Field("portNumber", &S::PortNumber), jsonutil::Field("flowLimit", &S::FlowLimit));
  }
  bool operator==(const SessionTaskInfo&) const = default;
};

// Checks, prepares, runs and cleans up one task's script.
class TaskProcessor {
 public:
  virtual ~TaskProcessor() = default;
  // Stops a running script.
  virtual base::Result<void> Cancel() = 0;
  // Removes what Prepare left behind.
  virtual base::Result<void> Cleanup(bool removeScriptFile) = 0;
  // Query text appended to every report URL of the task.
  virtual std::string ExtraTarskParams() = 0;
  // Checks the task's settings before anything is written; on failure *invalidParameter
  // names the setting at fault.
  virtual base::Result<void> PreCheck(std::string* invalidParameter) = 0;
  // Writes the script file or hands the script over.
  virtual base::Result<void> Prepare(const std::string& content) = 0;
  // Actions after the run.
  virtual base::Result<void> SideEffect() = 0;
  // Runs the script and waits for it: exit code, run status (process::kStatusSuccess,
  // kStatusFail, kStatusTimeout) and error. The streams are writers (or a reader) served
  // by copiers, or descriptors handed to the child as they are.
  virtual process::RunResult SyncRun(process::Output stdoutWriter, process::Output stderrWriter,
                                     process::Input stdinReader) = 0;
};

}  // namespace morvex::models
