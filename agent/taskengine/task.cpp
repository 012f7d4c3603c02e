#include "agent/taskengine/task.h"

#include <re2/re2.h>

#include <charconv>
#include <climits>
#include <condition_variable>
#include <thread>

#include "agent/pluginmanager/pluginmanager.h"
#include "agent/taskengine/commander/commander.h"
#include "agent/taskengine/host/host.h"
#include "agent/taskengine/parameters/parameters.h"
#include "agent/taskengine/scriptmanager/scriptmanager.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "base/base64.h"
#include "base/wraptask.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/util/parameter_store.h"

namespace morvex::taskengine {
namespace {

constexpr int32_t kHeadQuota = 6000;
constexpr int32_t kMinLogQuota = 12000;
constexpr uint32_t kRunningOutputLimit = 6000;
constexpr size_t kReadPiece = 2048;

const RE2& pluginRe() {
  static const RE2 re(R"(@(\S+))");
  return re;
}

std::string matchPlugin(const std::string& launcher) {
  std::string name;
  RE2::PartialMatch(launcher, pluginRe(), &name);
  return name;
}

// Whether the launcher names a commander plug-in, and its name.
std::pair<bool, std::string> checkLauncherCommander(const std::string& launcher,
                                                    const std::string& taskId) {
  if (launcher.empty() || launcher[0] != '@' || launcher.rfind("@@", 0) == 0) return {false, ""};
  std::string name = matchPlugin(launcher);
  auto local = pluginmanager::QueryPluginFromLocal(name, "Commander");
  if (local) return {true, name};
  auto logger = log::GetLogger().WithField("TaskId", taskId);
  logger.WithError(local.error()).Error("Failed to query commander local");
  auto online = pluginmanager::QueryPluginFromOnline(name, "Commander", "");
  if (online) return {true, name};
  logger.WithError(online.error()).Error("Failed to query commander local and online");
  return {false, ""};
}

int64_t UnixMilli(const timetool::Time& t) { return timetool::ToAccurateTime(t).UnixMilli(); }

}  // namespace

int ParseTimeout(const std::string& timeOut) {
  std::string_view text(timeOut);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return 3600;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 3600;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

base::Result<std::shared_ptr<Task>> NewTask(models::RunTaskInfo taskInfo,
                                            std::optional<timermanager::Location> scheduleLocation,
                                            FinishCallback onFinish,
                                            ReportErrorCallback onReportError) {
  int timeout = ParseTimeout(taskInfo.TimeOut);
  std::unique_ptr<models::TaskProcessor> processor;
  host::HostProcessor* hostProcessor = nullptr;
  if (!taskInfo.ContainerId.empty() || !taskInfo.ContainerName.empty()) {
    auto commander = commander::NewCommanderProcessor(
        taskInfo, timeout,
        {{"containerId", taskInfo.ContainerId}, {"containerName", taskInfo.ContainerName}},
        "VYQ-FYX-ContainerCommander");
    if (!commander) return base::Fail(commander.error());
    processor = std::move(*commander);
  } else if (auto [isCommander, name] = checkLauncherCommander(taskInfo.Launcher, taskInfo.TaskId);
             isCommander) {
    auto commander = commander::NewCommanderProcessor(
        taskInfo, timeout, {{"LAUNCHER_CMDLINE", taskInfo.Launcher}}, name);
    if (!commander) return base::Fail(commander.error());
    processor = std::move(*commander);
  } else {
    auto h = std::make_unique<host::HostProcessor>();
    h->TaskId = taskInfo.TaskId;
    h->InvokeVersion = taskInfo.InvokeVersion;
    h->CommandType = taskInfo.CommandType;
    h->Repeat = taskInfo.Repeat;
    h->TerminationMode = taskInfo.TerminationMode;
    h->Timeout = timeout;
    h->CommandName = taskInfo.CommandName;
    h->WorkingDirectory = taskInfo.WorkingDir;
    h->Username = taskInfo.Username;
    h->WindowsUserPassword = taskInfo.Password;
    h->Launcher = taskInfo.Launcher;
    hostProcessor = h.get();
    processor = std::move(h);
  }
  auto task =
      std::make_shared<Task>(std::move(taskInfo), std::move(scheduleLocation), std::move(onFinish),
                             std::move(onReportError), std::move(processor));
  task->host_ = hostProcessor;
  return task;
}

Task::Task(models::RunTaskInfo taskInfo, std::optional<timermanager::Location> scheduleLocation,
           FinishCallback onFinish, ReportErrorCallback onReportError,
           std::unique_ptr<models::TaskProcessor> processor)
    : taskInfo_(std::move(taskInfo)),
      scheduleLocation_(std::move(scheduleLocation)),
      onFinish_(std::move(onFinish)),
      onReportError_(std::move(onReportError)),
      processer_(std::move(processor)),
      disableOutputRingbuffer_(flagging::IsTaskOutputRingbufferDisabled()) {}

Task::~Task() = default;

bool Task::IsCancled() const {
  std::lock_guard lock(cancelMut_);
  return canceled_;
}

void Task::ResetCancel() {
  std::lock_guard lock(cancelMut_);
  canceled_ = false;
  if (host_) host_->ResetCancel();
}

base::Result<void> Task::PreCheck(bool reportVerified) {
  auto logger = log::GetLogger().WithFields({{"TaskId", taskInfo_.TaskId},
                                             {"InvokeVersion", taskInfo_.InvokeVersion},
                                             {"Phase", "Pre-checking"}});
  const std::string& type = taskInfo_.CommandType;
  if (type != "RunBatScript" && type != "RunPowerShellScript" && type != "RunShellScript") {
    auto err = base::Errorf("Invalid command type: {}", type);
    SendInvalidTask("TypeInvalid", "TypeInvalid_" + type);
    logger.WithError(err).Error("TypeInvalid");
    return base::Fail(err);
  }
  if (auto decoded = base::Base64Decode(taskInfo_.Content); !decoded) {
    SendInvalidTask("CommandContentInvalid", decoded.error().Message());
    logger.WithError(decoded.error()).Error("CommandContentInvalid");
    return base::Fail(base::Wrapf(decoded.error(), "Invalid command content: decode error"));
  }
  std::string invalidParameter;
  auto checked = processer_->PreCheck(&invalidParameter);
  if (checked) {
    if (reportVerified) return sendTaskVerified();
    return {};
  }
  const base::Error& err = checked.error();
  if (auto commanderErr = err.As<taskerrors::CommanderError>()) {
    SendInvalidTask(commanderErr->subCode, commanderErr->Error());
  } else if (auto setting = err.As<taskerrors::InvalidSettingError>()) {
    std::string cause = err.Cause() ? err.Cause()->Message() : "";
    SendInvalidTask(invalidParameter, setting->ShortMessage() + ": " + cause);
  } else {
    SendInvalidTask(invalidParameter, err.Message());
  }
  logger.WithError(err).Errorf("Invalid parameter \"{}\" for invocation", invalidParameter);
  return base::Fail(err);
}

void Task::setEndTime() {
  timetool::Time end = timetool::Time::Now();
  monotonicEndTimestamp_ =
      startTime_ ? timetool::ToStableElapsedTime(end, *startTime_).UnixMilli() : UnixMilli(end);
}

std::string Task::getReportString() {
  std::shared_ptr<outputbuffer::BoundedOutput> output;
  {
    std::lock_guard lock(outputMut_);
    output = output_;
  }
  if (!output) {
    droped_ = 0;
    return "";
  }
  const int64_t sent = data_sended_.load();
  const int64_t quota =
      std::max<int64_t>(std::max(taskInfo_.Output.LogQuota, kMinLogQuota) - sent, 0);
  auto rest = output->Since(sent, quota);
  droped_ = static_cast<int32_t>(std::min<int64_t>(rest.dropped, INT32_MAX));
  return std::move(rest.bytes);
}

std::string Task::outputSoFar() {
  if (disableOutputRingbuffer_) return getReportString();
  droped_ = outputRingbuffer_.Dropped();
  return outputRingbuffer_.ReadAll();
}

void Task::Cancel(bool quietly, bool taskRunning) {
  std::lock_guard lock(cancelMut_);
  std::string result = "killed";
  if (!canceled_) {
    canceled_ = true;
    if (taskRunning) setEndTime();
    auto logger = log::GetLogger().WithFields(
        {{"taskId", taskInfo_.TaskId}, {"invokeVersion", taskInfo_.InvokeVersion}});
    if (auto cancelled = processer_->Cancel(); !cancelled) {
      logger.WithError(cancelled.error()).Error("Task canceled failed");
      result = "failed";
    } else {
      logger.Info("Task canceled");
    }
  }
  if (quietly) return;
  std::string output = outputSoFar();
  (void)sendStoppedOutput(taskInfo_.TaskId, taskInfo_.InvokeVersion, monotonicStartTimestamp_,
                          monotonicEndTimestamp_, exit_code_, droped_, output, result);
}

void Task::sendRunningTick(std::chrono::steady_clock::time_point& lastReportTime) {
  auto logger = log::GetLogger().WithFields({{"TaskId", taskInfo_.TaskId},
                                             {"InvokeVersion", taskInfo_.InvokeVersion},
                                             {"Phase", "Running"}});
  std::string piece;
  bool keepForFinal = false;
  if (!disableOutputRingbuffer_) {
    piece = outputRingbuffer_.ReadPre();
  } else if (data_sended_.load() <= kRunningOutputLimit) {
    std::lock_guard lock(outputMut_);
    if (output_) piece = output_->ReadFront(kReadPiece);
  } else {
    keepForFinal = true;  // the rest waits for the final report
  }
  if (sendRunningOutput(piece, lastReportTime)) lastReportTime = std::chrono::steady_clock::now();
  if (!piece.empty()) {
    data_sended_ += static_cast<uint32_t>(piece.size());
    logger.WithField("data_sended", static_cast<int64_t>(data_sended_.load()))
        .Infof("Running output sent: {} bytes", piece.size());
  } else if (keepForFinal || !disableOutputRingbuffer_) {
    logger.WithField("data_sended", static_cast<int64_t>(data_sended_.load()))
        .Infof("Running output sent: {} bytes, just report running no output sent", 0);
  } else {
    logger.WithField("data_sended", static_cast<int64_t>(data_sended_.load()))
        .Infof("Running output sent: {} bytes", 0);
  }
}

void Task::runningOutputSender(std::stop_token stop) {
  data_sended_ = 0;
  if (!taskInfo_.Cronat.empty()) return;
  auto interval = std::chrono::milliseconds(std::max(taskInfo_.Output.Interval, 1000));
  auto lastReportTime = std::chrono::steady_clock::now();
  auto next = lastReportTime + interval;
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) break;
    sendRunningTick(lastReportTime);
    next += interval;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
  }
}

TaskRunResult Task::reportStepFailure(const base::Error& err) {
  if (auto exec = err.As<taskerrors::ExecutionError>()) {
    SendError("", taskerrors::String(exec->ErrCode()), err.Message());
    return {exec->ErrCode(), err};
  }
  auto setting = err.As<taskerrors::InvalidSettingError>();
  SendInvalidTask("InvalidEnvironmentParameter", setting ? setting->ShortMessage() : err.Message());
  return {taskerrors::kResolvingInstanceNameFailed, err};
}

TaskRunResult Task::Run() {
  auto logger = log::GetLogger().WithFields({{"TaskId", taskInfo_.TaskId},
                                             {"InvokeVersion", taskInfo_.InvokeVersion},
                                             {"Phase", "Running"},
                                             {"disableRingbuffer", disableOutputRingbuffer_}});
  // A task stopped while it waited in the queue: the server was told already.
  if (IsCancled()) {
    logger.Info("Task was canceled before it started");
    return {};
  }
  if (auto checked = PreCheck(false); !checked) {
    auto exec = checked.error().As<taskerrors::ExecutionError>();
    return {exec ? exec->ErrCode() : 0, checked.error()};
  }
  logger.Info("Run task");
  logger.Info("Prepare script file of task");
  std::string content = base::Base64Decode(taskInfo_.Content).value_or("");

  bool secret = false;
  if (taskInfo_.EnableParameter) {
    auto resolved = parameters::ResolveBuiltinParameters(content, taskInfo_.BuiltinParameters);
    if (!resolved) {
      return reportStepFailure(resolved.error());
    }
    content = std::move(*resolved);
    secret = content.find("jyv-secret") != std::string::npos;
    util::ParameterText replaced = util::ReplaceAllParameterStore(content);
    if (replaced.err) {
      SendInvalidTask(replaced.err->Message(), replaced.text);
      return {0, base::Error("ReplaceAllParameterStore error")};
    }
    content = std::move(replaced.text);
  }
  if (!secret) logger.Info("script content:", content);
  if (host_) host_->SecretScript = secret;

  if (taskInfo_.CommandType == "RunBatScript") content = "@echo off\r\n" + content;
  if ((taskInfo_.CommandType == "RunBatScript" || taskInfo_.CommandType == "RunPowerShellScript") &&
      !flagging::IsNormalizingCRLFDisabled()) {
    content = scriptmanager::NormalizeCRLF(content);
  }

  if (auto prepared = processer_->Prepare(content); !prepared) {
    const base::Error& err = prepared.error();
    logger.WithError(err).Error("Failed to prepare command process");
    if (secret) (void)processer_->Cleanup(true);
    if (auto commanderErr = err.As<taskerrors::CommanderError>()) {
      SendError("", commanderErr->subCode, commanderErr->Error());
      return {taskerrors::kCreateProcessCollectionFailed, err};
    }
    return reportStepFailure(err);
  }
  logger.Info("Prepare command process");

  process::Output sink;
  if (disableOutputRingbuffer_) {
    // The running reports read at most kReadPiece bytes past the limit; the final report
    // sends no more than the quota of the rest.
    auto output = std::make_shared<outputbuffer::BoundedOutput>(
        kRunningOutputLimit + kReadPiece, std::max(taskInfo_.Output.LogQuota, kMinLogQuota));
    sink = process::Output(*output);
    std::lock_guard lock(outputMut_);
    output_ = std::move(output);
  } else {
    int32_t tail = taskInfo_.Output.LogQuota < kMinLogQuota
                       ? kHeadQuota
                       : taskInfo_.Output.LogQuota - kHeadQuota;
    auto fd = outputRingbuffer_.Init(kHeadQuota, tail);
    if (!fd) {
      logger.WithError(fd.error()).Error("create pipe failed: ");
      auto err = taskerrors::NewCreatePipeError(fd.error());
      auto code = err.As<taskerrors::ExecutionError>()->ErrCode();
      SendError("", taskerrors::String(code), err.Message());
      if (secret) (void)processer_->Cleanup(true);
      return {code, fd.error()};
    }
    sink = process::Output::Pipe(outputRingbuffer_);
  }
  auto releaseOutput = [&] {
    if (disableOutputRingbuffer_) {
      std::lock_guard lock(outputMut_);
      output_.reset();
      logger.Info("Clean task output");
    } else if (auto released = outputRingbuffer_.Uninit(); !released) {
      logger.WithError(released.error()).Error("Task outputbuffer err: ");
    } else {
      logger.Info("Clean task output");
    }
  };

  {
    std::lock_guard lock(cancelMut_);
    startTime_ = timetool::Time::Now();
    monotonicStartTimestamp_ = UnixMilli(*startTime_);
  }
  if (auto started = sendTaskStart(); !started) {
    logger.WithError(started.error()).Error("Send starting event failed");
    releaseOutput();
    if (secret) (void)processer_->Cleanup(true);
    return {taskerrors::kServerResponseError, started.error()};
  }
  logger.Info("Sent starting event");

  auto sender = base::StartJoinableWithDefaultPanicHandler(
      [this](std::stop_token stop) { runningOutputSender(stop); });
  if (!sender) {
    // The server knows the task started: it learns of the end from the error report.
    logger.WithError(sender.error()).Error("Start the running output sender failed");
    {
      std::lock_guard lock(cancelMut_);
      setEndTime();
    }
    SendError("", taskerrors::String(taskerrors::kExecuteScriptFailed),
              "ExecuteScriptFailed: " + sender.error().Message());
    releaseOutput();
    if (secret) (void)processer_->Cleanup(true);
    return {taskerrors::kExecuteScriptFailed, sender.error()};
  }
  logger.Info("Start command process");
  process::RunResult r = processer_->SyncRun(sink, sink, {});
  exit_code_ = r.exitCode;
  switch (r.status) {
    case process::kStatusSuccess:
      logger.WithFields({{"exitcode", r.exitCode}, {"extraError", r.err ? r.err->Message() : ""}})
          .Info("Finished command process");
      break;
    case process::kStatusFail:
      (r.err ? logger.WithError(*r.err) : logger.WithFields({})).Info("Failed command process");
      break;
    case process::kStatusTimeout:
      logger.WithField("attchedError", r.err ? r.err->Message() : "")
          .Info("Terminated command process due to timeout");
      break;
    default:
      logger
          .WithFields({{"exitcode", r.exitCode},
                       {"status", r.status},
                       {"attchedError", r.err ? r.err->Message() : ""}})
          .Warn("Ended command process with unexpected status");
  }
  sender->request_stop();
  sender->join();
  {
    std::lock_guard lock(cancelMut_);
    setEndTime();
  }

  std::string finalOutput;
  if (disableOutputRingbuffer_) {
    finalOutput = getReportString();
  } else {
    droped_ = outputRingbuffer_.Dropped();
    finalOutput = outputRingbuffer_.ReadAll();
  }

  if (r.status == process::kStatusFail && r.err) {
    if (auto exec = r.err->As<taskerrors::ExecutionError>()) {
      SendError(finalOutput, taskerrors::String(exec->ErrCode()), r.err->Message());
    } else {
      SendError(finalOutput, taskerrors::String(taskerrors::kExecuteScriptFailed),
                "ExecuteScriptFailed: " + r.err->Message());
    }
  } else if (r.status == process::kStatusFail) {
    sendOutput("failed", finalOutput);
  } else if (r.status == process::kStatusTimeout) {
    sendOutput("timeout", finalOutput);
  } else if (!IsCancled()) {
    sendOutput("finished", finalOutput);
  }
  log::GetLogger()
      .WithFields({{"TaskId", taskInfo_.TaskId},
                   {"InvokeVersion", taskInfo_.InvokeVersion},
                   {"Phase", "Ending"}})
      .Info("Sent final output and state");

  releaseOutput();
  if (auto cleaned = processer_->Cleanup(!flagging::GetTaskKeepScriptFile() || secret); !cleaned) {
    logger.WithError(cleaned.error()).Error("Failed to cleanup after command finished");
  }
  if (auto applied = processer_->SideEffect(); !applied) {
    logger.WithError(applied.error())
        .Error("Failed to apply side-effect of command after finished");
  }
  return {};
}

}  // namespace morvex::taskengine
