#include "agent/taskengine/periodic.h"

#include <atomic>
#include <map>
#include <mutex>

#include "agent/taskengine/fetch.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/task_dispatcher.h"
#include "agent/taskengine/task_factory.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"

namespace morvex::taskengine {
namespace {

std::mutex periodicTaskSchedulesLock;
std::map<std::string, std::shared_ptr<PeriodicTaskSchedule>> periodicTaskSchedules;

std::atomic<timermanager::TimerManager*> _timerManagerForTest{nullptr};

std::mutex _newTaskLock;
NewTaskFunc _newTaskForTest;

log::Entry PhaseLog(const models::RunTaskInfo& info, const char* phase) {
  return log::GetLogger().WithFields(
      {{"TaskId", info.TaskId}, {"InvokeVersion", info.InvokeVersion}, {"Phase", phase}});
}

void DeleteTimer(timermanager::TimerManager& manager,
                 const std::shared_ptr<timermanager::Timer>& timer) {
  if (timer) manager.DeleteTimer(timer);
}

}  // namespace

const base::Error& ErrTimerManagerNotInitialized() {
  static const base::Error err("Global TimerManager instance is not initialized");
  return err;
}

timermanager::TimerManager* periodicTimerManager() {
  if (auto* manager = _timerManagerForTest.load()) return manager;
  return timermanager::GetTimerManager();
}

void SetPeriodicTimerManagerForTest(timermanager::TimerManager* manager) {
  _timerManagerForTest.store(manager);
}

base::Result<std::shared_ptr<Task>> newTask(models::RunTaskInfo info,
                                            std::optional<timermanager::Location> location,
                                            FinishCallback onFinish,
                                            ReportErrorCallback onReportError) {
  NewTaskFunc maker;
  {
    std::lock_guard lock(_newTaskLock);
    maker = _newTaskForTest;
  }
  if (maker) {
    return maker(std::move(info), std::move(location), std::move(onFinish),
                 std::move(onReportError));
  }
  return NewTask(std::move(info), std::move(location), std::move(onFinish),
                 std::move(onReportError));
}

void SetNewTaskForTest(NewTaskFunc maker) {
  std::lock_guard lock(_newTaskLock);
  _newTaskForTest = std::move(maker);
}

void runInvocation(const std::shared_ptr<Task>& task) {
  const auto& info = task->TaskInfo();
  TaskRunResult result = task->Run();
  if (result.code != 0 || result.err) {
    metrics::GetTaskFailedEvent(
        {"taskid", info.TaskId, "InvokeVersion", std::to_string(info.InvokeVersion), "errormsg",
         result.err ? result.err->Message() : std::string(), "reason", std::to_string(result.code)})
        .ReportEvent();
  }
  GetTaskFactory().RemoveTaskByName(info.TaskId);
}

void PeriodicTaskSchedule::startExclusiveInvocation() {
  const auto invocation = reusableInvocation;
  const auto& info = invocation->TaskInfo();
  auto logger = PhaseLog(info, "PeriodicInvocating");
  auto& factory = GetTaskFactory();
  if (factory.ContainsTaskByName(info.TaskId) || !factory.AddNamedTask(info.TaskId, invocation)) {
    logger.Warn("Skip invocation since overlapped with existing invocation");
    return;
  }
  logger.Info("Schedule new invocation of periodic task");
  // A cancel of an earlier firing must not stop this one; a cancel from now on, while the
  // job waits in the pool, sticks and Run refuses it.
  invocation->ResetCancel();
  GetDispatcher().PutTask([invocation] { runInvocation(invocation); });
  logger.Info("Scheduled new pending or running invocation");
}

base::Result<void> schedulePeriodicTask(const models::RunTaskInfo& info) {
  auto* manager = periodicTimerManager();
  if (manager == nullptr) return base::Fail(ErrTimerManagerNotInitialized());
  auto logger = PhaseLog(info, "Scheduling");
  std::lock_guard lock(periodicTaskSchedulesLock);
  if (periodicTaskSchedules.count(info.TaskId) != 0) {
    logger.Warn("Ignore periodic task registered in local");
    return {};
  }

  logger.Info("Create timer of periodic task");
  auto schedule = std::make_shared<PeriodicTaskSchedule>();
  // The timer holds the schedule weakly: the table owns it.
  std::weak_ptr<PeriodicTaskSchedule> weak = schedule;
  auto callback = [weak] {
    if (auto s = weak.lock()) s->startExclusiveInvocation();
  };
  base::Result<std::shared_ptr<timermanager::Timer>> timer =
      base::Fail(base::Error("unknown repeat type " + info.Repeat));
  if (info.Repeat == models::RunTaskRate) {
    timer = manager->CreateRateTimer(
        callback, info.Cronat, base::SystemTime(std::chrono::milliseconds(info.CreationTime)));
  } else if (info.Repeat == models::RunTaskAt) {
    timer = manager->CreateAtTimer(callback, info.Cronat);
  } else {
    timer = manager->CreateCronTimer(callback, info.Cronat);
  }
  if (!timer) {
    const auto* plain = timermanager::PlainCronParameterError(timer.error());
    const std::string value = plain ? plain->Code() : timer.error().Message();
    auto reply = reportInvalidTask(info.TaskId, info.InvokeVersion, "cron", value, "");
    logger
        .WithFields({{"expression", info.Cronat},
                     {"reportErr", value},
                     {"response", reply.text},
                     {"error", reply.err ? reply.err->Message() : std::string()}})
        .Info("Report errors for invalid cron/rate/at expression");
    return base::Fail(timer.error());
  }
  schedule->timer = *timer;

  std::optional<timermanager::Location> location;
  FinishCallback onFinish;
  if (info.Repeat == models::RunTaskCron) {
    auto cron = std::dynamic_pointer_cast<timermanager::CronScheduled>(schedule->timer->Schedule());
    if (cron) location = cron->Location();
    std::weak_ptr<timermanager::CronScheduled> weakCron = cron;
    onFinish = [weakCron, taskId = info.TaskId, invokeVersion = info.InvokeVersion] {
      auto cronSchedule = weakCron.lock();
      if (!cronSchedule || !cronSchedule->NoNextRun()) return;
      auto reply = sendStoppedOutput(taskId, invokeVersion, 0, 0, 0, 0, "", "completed");
      log::GetLogger()
          .WithFields({{"TaskId", taskId},
                       {"InvokeVersion", invokeVersion},
                       {"Phase", "onFinishCallback"},
                       {"response", reply.text},
                       {"error", reply.err ? reply.err->Message() : std::string()}})
          .Info("Sent completion event for cron task on last invocation finished");
    };
  }
  auto invocation = newTask(info, location, std::move(onFinish), onTaskReportError);
  if (!invocation) {
    logger.Info("Invalid task: ", invocation.error().Message());
    DeleteTimer(*manager, schedule->timer);
    return base::Fail(invocation.error());
  }
  schedule->reusableInvocation = *invocation;

  logger.Info("Created timer and schedule object of periodic task");
  periodicTaskSchedules[info.TaskId] = schedule;
  logger.Info("Registered periodic task");
  logger.Info("Run timer of periodic task");
  if (auto started = schedule->timer->Run(); !started) {
    DeleteTimer(*manager, schedule->timer);
    periodicTaskSchedules.erase(info.TaskId);
    return base::Fail(started.error());
  }
  logger.Info("Running timer of periodic task");
  return {};
}

base::Result<void> cancelPeriodicTask(const models::RunTaskInfo& info, bool quietly) {
  auto* manager = periodicTimerManager();
  if (manager == nullptr) return base::Fail(ErrTimerManagerNotInitialized());
  auto logger = PhaseLog(info, "Cancelling").WithField("Quietly", quietly);
  std::lock_guard lock(periodicTaskSchedulesLock);
  auto it = periodicTaskSchedules.find(info.TaskId);
  if (it == periodicTaskSchedules.end()) {
    auto reply = sendStoppedOutput(info.TaskId, info.InvokeVersion, 0, 0, 0, 0, "", "killed");
    logger
        .WithFields(
            {{"response", reply.text}, {"error", reply.err ? reply.err->Message() : std::string()}})
        .Warn("Force cancelling periodic task unregistered due to finished or previous errors");
    return {};
  }
  auto schedule = it->second;
  DeleteTimer(*manager, schedule->timer);
  logger.Info("Stop and remove timer of periodic task");
  periodicTaskSchedules.erase(it);
  logger.Info("Deregistered periodic task");
  const bool running = GetTaskFactory().ContainsTaskByName(info.TaskId);
  logger.WithField("stillRunning", running).Info("Cancel periodic task");
  schedule->reusableInvocation->Cancel(quietly, running);
  logger.Info("Canceled periodic task");
  return {};
}

std::shared_ptr<Task> getPeriodicTask(const std::string& taskId) {
  std::lock_guard lock(periodicTaskSchedulesLock);
  auto it = periodicTaskSchedules.find(taskId);
  return it == periodicTaskSchedules.end() ? nullptr : it->second->reusableInvocation;
}

void deletePeriodicTask(const std::string& taskId) {
  auto* manager = periodicTimerManager();
  if (manager == nullptr) return;
  std::lock_guard lock(periodicTaskSchedulesLock);
  log::GetLogger().WithField("taskId", taskId).Info("Delete periodic task");
  auto it = periodicTaskSchedules.find(taskId);
  if (it == periodicTaskSchedules.end()) return;
  DeleteTimer(*manager, it->second->timer);
  periodicTaskSchedules.erase(it);
}

}  // namespace morvex::taskengine
