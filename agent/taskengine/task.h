// One invocation of a run task (package taskengine): one run of one script, from the check
// of the server's record to the final report and the clean-up. The dispatch creates one per
// one-time run task and test task; a periodic schedule creates one and reuses it for every
// firing (ResetCancel as each firing is queued).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "agent/taskengine/models/models.h"
#include "agent/taskengine/outputbuffer/outputbuffer.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/timermanager/location.h"
#include "base/error.h"
#include "common/httputil/httputil.h"
#include "common/process/process.h"
#include "common/util/timetool/timetool.h"

namespace morvex::host {
class HostProcessor;
}  // namespace morvex::host

namespace morvex::taskengine {

// Called after a finished, timeout or failed report.
using FinishCallback = std::function<void()>;
// Called when a report's reply names an error code: (task id, repeat kind, error code,
// status); true tells the task to end.
using ReportErrorCallback =
    std::function<bool(const std::string& taskId, const models::RunTaskRepeatType& repeat,
                       const std::string& errorCode, const std::string& status)>;

// What Run gives back: code 0 and no error when the invocation went through, whatever the
// script's outcome; a non-zero code always comes with an error, code 0 may come with one.
struct TaskRunResult {
  int32_t code = 0;
  std::optional<base::Error> err;
};

class Task {
 public:
  // NewTask chooses the processor; tests may hand one in.
  Task(models::RunTaskInfo taskInfo, std::optional<timermanager::Location> scheduleLocation,
       FinishCallback onFinish, ReportErrorCallback onReportError,
       std::unique_ptr<models::TaskProcessor> processor);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const models::RunTaskInfo& TaskInfo() const { return taskInfo_; }

  // Checks the type, the content and the processor's settings; sends the invalid report on
  // failure and, with reportVerified, the verified report on success.
  base::Result<void> PreCheck(bool reportVerified);
  // Runs the script to its end and sends its reports. Runs on a worker of the pool.
  TaskRunResult Run();
  // Stops the task (from any thread): the processor's Cancel once, and, unless quietly, the
  // stopped report with the output so far. taskRunning sets the end time.
  void Cancel(bool quietly, bool taskRunning);
  bool IsCancled() const;
  void ResetCancel();

  // The invalid report, with the processor's extra query text.
  void SendInvalidTask(const std::string& param, const std::string& value);
  // The error report; errorCode is a task error code in decimal or a commander's code text.
  void SendError(const std::string& output, const std::string& errorCode,
                 const std::string& description);

 protected:
  friend base::Result<std::shared_ptr<Task>> NewTask(models::RunTaskInfo,
                                                     std::optional<timermanager::Location>,
                                                     FinishCallback, ReportErrorCallback);

  // Reports (report.cpp).
  base::Result<void> sendTaskVerified();
  base::Result<void> sendTaskStart();
  bool sendRunningOutput(const std::string& piece,
                         std::chrono::steady_clock::time_point lastReportTime);
  void sendOutput(const std::string& status, const std::string& output);
  std::string wallClockQueryParams() const;
  // Looks at a report's reply: logs an error code and asks onReportError; fills the code
  // and status. True when the callback says the task is to end.
  bool handleReportReply(const std::string& reply, TaskReportResp* resp);
  // The query's common head "?taskId=...&invokeVersion=...".
  std::string queryHead() const;

  // The report of a failed parameter or prepare step: the error report for an execution
  // error (its code), else the invalid report "InvalidEnvironmentParameter" (-12).
  TaskRunResult reportStepFailure(const base::Error& err);

  // The running-output sender of one run.
  void runningOutputSender(std::stop_token stop);
  void sendRunningTick(std::chrono::steady_clock::time_point& lastReportTime);
  // What the running reports did not send of output_, cut to the quota; sets droped_.
  std::string getReportString();
  std::string outputSoFar();
  void setEndTime();

  models::RunTaskInfo taskInfo_;
  std::optional<timermanager::Location> scheduleLocation_;
  FinishCallback onFinish_;
  ReportErrorCallback onReportError_;
  std::unique_ptr<models::TaskProcessor> processer_;
  host::HostProcessor* host_ = nullptr;  // processer_ when the script runs on this machine

  std::optional<timetool::Time> startTime_;  // guarded by cancelMut_
  std::atomic<int64_t> monotonicStartTimestamp_{0};
  std::atomic<int64_t> monotonicEndTimestamp_{0};
  std::atomic<int32_t> exit_code_{0};
  std::atomic<int32_t> droped_{0};

  mutable std::mutex cancelMut_;
  bool canceled_ = false;

  bool disableOutputRingbuffer_ = false;
  outputbuffer::OutputBuffer outputRingbuffer_;
  std::mutex outputMut_;  // guards output_ (the pointer: Run, the sender and Cancel)
  std::shared_ptr<outputbuffer::BoundedOutput> output_;
  std::atomic<uint32_t> data_sended_{0};
};

// Creates the invocation of a record and chooses its processor: a container or a launcher
// naming a commander plug-in goes to the commander, every other record to the host.
base::Result<std::shared_ptr<Task>> NewTask(models::RunTaskInfo taskInfo,
                                            std::optional<timermanager::Location> scheduleLocation,
                                            FinishCallback onFinish,
                                            ReportErrorCallback onReportError);

// The wait between two tries of a report (2 s); tests shorten it.
void SetReportRetryWaitForTest(std::chrono::milliseconds wait);

// The time-out of a record: its decimal TimeOut, 3600 when that is no decimal integer.
int ParseTimeout(const std::string& timeOut);

}  // namespace morvex::taskengine
