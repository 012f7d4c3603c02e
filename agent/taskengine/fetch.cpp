#include "agent/taskengine/fetch.h"

#include <thread>

#include "agent/taskengine/periodic.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/sendfile.h"
#include "agent/taskengine/session.h"
#include "agent/taskengine/task_dispatcher.h"
#include "agent/taskengine/task_factory.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"

namespace morvex::taskengine {

std::atomic<int32_t> neverDirectWrite_Atomic_FetchingTaskEnabled{0};
std::timed_mutex FetchingTaskLock;
std::atomic<int32_t> FetchingTaskCounter{0};

namespace {

std::atomic<int32_t> startupFetched{0};
std::atomic<int64_t> _kickRefetchDelayMs{3000};

bool IsPeriodic(const models::RunTaskRepeatType& repeat) {
  return repeat == models::RunTaskRate || repeat == models::RunTaskAt ||
         repeat == models::RunTaskCron;
}

bool IsOneTime(const models::RunTaskRepeatType& repeat) {
  return repeat == models::RunTaskOnce || repeat == models::RunTaskEveryReboot ||
         repeat == models::RunTaskNextRebootOnly;
}

log::Entry PhaseLog(const models::RunTaskInfo& info, const char* phase) {
  return log::GetLogger().WithFields(
      {{"TaskId", info.TaskId}, {"InvokeVersion", info.InvokeVersion}, {"Phase", phase}});
}

// Undoes the counter's raise on every way out.
struct CounterGuard {
  CounterGuard() { FetchingTaskCounter.fetch_add(1); }
  ~CounterGuard() { FetchingTaskCounter.fetch_sub(1); }
};

}  // namespace

void EnableFetchingTask() { neverDirectWrite_Atomic_FetchingTaskEnabled.store(1); }

bool IsStartupFetched() { return startupFetched.load() != 0; }

int32_t Fetch(bool fromKick, const std::string& taskId, int32_t taskType) {
  auto logger = log::GetLogger().WithField("from_kick", fromKick);
  if (neverDirectWrite_Atomic_FetchingTaskEnabled.load() == 0) {
    logger.Info("Fetching tasks is disabled due to network is not ready");
    return 0;
  }
  if (!FetchingTaskLock.try_lock_for(std::chrono::seconds(2))) {
    logger.Info("Fetching tasks is canceled due to another running fetching or updating process.");
    return -7;
  }
  FetchingTaskLock.unlock();
  CounterGuard counted;

  FetchReason reason(kFetchReasonKickoff);
  bool coldStart = false;
  if (taskType == kFetchTaskList && taskId.empty() && startupFetched.exchange(1) == 0) {
    reason = kFetchReasonStartup;
    auto cold = flagging::IsColdstart();
    coldStart = cold && *cold;
    if (fromKick)
      logger.Info("Merge the fetch operations for the kick_off task and the startup task.");
  }
  int32_t n = fetchTasks(reason, taskId, taskType, coldStart);
  if (fromKick && n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(_kickRefetchDelayMs.load()));
    n = fetchTasks(FetchReason(kFetchReasonKickoff), taskId, taskType, false);
  }
  return n;
}

int32_t fetchTasks(const FetchReason& reason, const std::string& taskId, int32_t taskType,
                   bool isColdstart) {
  taskCollection list = FetchTaskList(reason, taskId, taskType, isColdstart);
  for (const auto& file : list.sendFiles) doSendFile(file);
  const auto sessions = list.sessionInfos.size();
  DoSessionTask(std::move(list.sessionInfos));
  for (const auto& info : list.runInfos) dispatchRunTask(info);
  for (const auto& info : list.stopInfos) dispatchStopTask(info);
  for (const auto& info : list.testInfos) dispatchTestTask(info);
  return static_cast<int32_t>(list.runInfos.size() + list.stopInfos.size() + sessions +
                              list.sendFiles.size());
}

void dispatchRunTask(const models::RunTaskInfo& info) {
  auto fetched = PhaseLog(info, "Fetched");
  fetched.Info("Fetched to be run");
  std::shared_ptr<Task> existing = GetTaskFactory().GetTask(info.TaskId);
  if (!existing) existing = getPeriodicTask(info.TaskId);
  if (existing) {
    const int32_t version = existing->TaskInfo().InvokeVersion;
    if (version == info.InvokeVersion) {
      fetched.Warn("Ignored duplicately fetched task");
      return;
    }
    fetched.Infof("Existed task with InvokeVersion[{}] needs rehandle", version);
    if (!IsPeriodic(info.Repeat)) {
      fetched.Warn("Existed task is not Period. New task is duplicately fetched, ignore it");
      return;
    }
    fetched.Infof("Cancel periodic task with InvokeVersion[{}] quietly", version);
    (void)cancelPeriodicTask(existing->TaskInfo(), true);
  }

  auto logger = PhaseLog(info, "Scheduling");
  if (IsPeriodic(info.Repeat)) {
    if (auto scheduled = schedulePeriodicTask(info); !scheduled) {
      logger.WithFields({{"taskInfo", info.TaskId}, {"error", scheduled.error().Message()}})
          .Error("Failed to schedule periodic task");
    } else {
      logger.Info("Succeed to schedule periodic task");
    }
    return;
  }
  if (!IsOneTime(info.Repeat)) {
    logger.WithField("taskInfo", info.TaskId).Error("Unknown repeat type");
    return;
  }
  auto task = newTask(info, std::nullopt, nullptr, onTaskReportError);
  if (!task) {
    logger.Error("Invalid task: ", task.error().Message());
    return;
  }
  logger.Info("Schedule non-periodic task");
  if (auto added = GetTaskFactory().AddNamedTask(info.TaskId, *task); !added) {
    logger.Error("Add task failed: ", added.error().Message());
    return;
  }
  GetDispatcher().PutTask([task = *task] { runInvocation(task); });
  logger.Info("Scheduled for pending or running");
}

void dispatchStopTask(const models::RunTaskInfo& info) {
  PhaseLog(info, "Fetched").Info("Fetched to be canceled");
  auto logger = PhaseLog(info, "Cancelling");
  if (IsPeriodic(info.Repeat)) {
    if (auto cancelled = cancelPeriodicTask(info, false); !cancelled) {
      logger.WithFields({{"taskInfo", info.TaskId}, {"error", cancelled.error().Message()}})
          .Error("Failed to cancel periodic task");
    } else {
      logger.Info("Succeed to cancel periodic task");
    }
    return;
  }
  if (!IsOneTime(info.Repeat)) {
    logger.WithField("taskInfo", info.TaskId).Error("Unknown repeat type");
    return;
  }
  if (auto task = GetTaskFactory().GetTask(info.TaskId)) {
    logger.Info("Cancel task and invocation");
    task->Cancel(false, true);
    logger.Info("Canceled task and invocation");
    return;
  }
  auto reply = sendStoppedOutput(info.TaskId, info.InvokeVersion, 0, 0, 0, 0, "", "killed");
  logger
      .WithFields(
          {{"response", reply.text}, {"error", reply.err ? reply.err->Message() : std::string()}})
      .Warn("Force cancelling task not found due to finished or error");
}

void dispatchTestTask(const models::RunTaskInfo& info) {
  PhaseLog(info, "Fetched").Info("Fetched to be run");
  auto logger = PhaseLog(info, "Scheduling");
  if (GetTaskFactory().ContainsTaskByName(info.TaskId)) {
    logger.Warn("Ignored duplicately fetched task");
    return;
  }
  if (!IsPeriodic(info.Repeat) && !IsOneTime(info.Repeat)) {
    logger.WithField("taskInfo", info.TaskId).Error("Unknown repeat type");
    return;
  }
  auto task = newTask(info, std::nullopt, nullptr, onTaskReportError);
  if (!task) {
    logger.Info("Invalid task: ", task.error().Message());
    return;
  }
  logger.Info("Schedule testing task to be pre-checked");
  GetDispatcher().PutTask([task = *task] { (void)task->PreCheck(true); });
  logger.Info("Scheduled testing task to be pre-checked");
}

void SetKickRefetchDelayForTest(std::chrono::milliseconds delay) {
  _kickRefetchDelayMs.store(delay.count());
}

void ResetFetchStateForTest() {
  neverDirectWrite_Atomic_FetchingTaskEnabled.store(0);
  startupFetched.store(0);
  _kickRefetchDelayMs.store(3000);
}

}  // namespace morvex::taskengine
