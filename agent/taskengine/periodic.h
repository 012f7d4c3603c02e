// Periodic task schedules (package taskengine): a task of the kinds "Period", "Rate" and "At"
// gets a timer of the timer manager and one reusable invocation, which every firing runs
// again, never twice at once. The table holds at most one schedule per task id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/taskengine/models/models.h"
#include "agent/taskengine/task.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/error.h"

namespace morvex::taskengine {

struct PeriodicTaskSchedule {
  std::shared_ptr<timermanager::Timer> timer;
  std::shared_ptr<Task> reusableInvocation;

  // The timer's callback: registers the invocation and queues its run, unless one of the
  // same task id is still queued or running.
  void startExclusiveInvocation();
};

// "Global TimerManager instance is not initialized".
const base::Error& ErrTimerManagerNotInitialized();

// Creates, registers and starts the schedule of a periodic record. A task id already
// scheduled is left as it is. An expression the timer manager refuses is reported invalid
// ("cron") and its error returned; a timer that cannot start leaves nothing registered.
base::Result<void> schedulePeriodicTask(const models::RunTaskInfo& info);
// Deletes the timer and the registration and cancels the invocation; an unknown id sends
// one "killed" stopped report instead.
base::Result<void> cancelPeriodicTask(const models::RunTaskInfo& info, bool quietly);
// The reusable invocation of the id's schedule, or null.
std::shared_ptr<Task> getPeriodicTask(const std::string& taskId);
// Deletes the timer and the registration; a running invocation goes on, nothing is sent.
void deletePeriodicTask(const std::string& taskId);

// Runs an invocation on a worker: the failure metrics event on a non-zero code or an
// error, and the registry entry removed in every case.
void runInvocation(const std::shared_ptr<Task>& task);

// The schedules' timer manager: GetTimerManager() unless a test set one (null restores).
timermanager::TimerManager* periodicTimerManager();
void SetPeriodicTimerManagerForTest(timermanager::TimerManager* manager);

// How the dispatch and the schedules create invocations: NewTask unless a test set a maker
// (an empty one restores it).
using NewTaskFunc = std::function<base::Result<std::shared_ptr<Task>>(
    models::RunTaskInfo, std::optional<timermanager::Location>, FinishCallback,
    ReportErrorCallback)>;
base::Result<std::shared_ptr<Task>> newTask(models::RunTaskInfo info,
                                            std::optional<timermanager::Location> location,
                                            FinishCallback onFinish,
                                            ReportErrorCallback onReportError);
void SetNewTaskForTest(NewTaskFunc maker);

}  // namespace morvex::taskengine
