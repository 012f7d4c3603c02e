// The hand-over of a prepared version to the updater program, and the update-check timer.
#include <mutex>
#include <optional>

#include "agent/taskengine/fetch.h"
#include "agent/taskengine/task_factory.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "agent/update/internal.h"
#include "agent/update/update.h"
#include "common/process/process.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::update {

using internal::Finally;
using internal::GetHooks;
using internal::Log;

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kQuietWait = 5s;
constexpr int32_t kCheckInterval = 1800;

const base::Error& errFailurePlaceholder() {
  static const base::Error e("Failed to execute update script via updator but no error returned");
  return e;
}
const base::Error& errTimeoutPlaceholder() {
  static const base::Error e("Executing update script via updator timeout");
  return e;
}

// A task fetch runs, or a task without a periodic schedule is registered.
bool TasksBusy() {
  return taskengine::FetchingTaskCounter.load() > 0 ||
         taskengine::GetTaskFactory().IsAnyNonPeriodicTaskRunning();
}

enum class Attempt { kDone, kAgain, kCanceled };

Attempt TryHandOver(const Hooks& hooks, const std::string& script) {
  auto waited = [&] { return hooks.wait(kQuietWait) ? Attempt::kAgain : Attempt::kCanceled; };
  if (TasksBusy()) return waited();
  criticalActionRunning().Set();
  Finally clear([] { criticalActionRunning().Clear(); });
  if (!taskengine::FetchingTaskLock.try_lock()) return waited();
  std::unique_lock held(taskengine::FetchingTaskLock, std::adopt_lock);
  if (Attempt a = waited(); a != Attempt::kAgain) return a;
  if (TasksBusy()) return Attempt::kAgain;
  ExecuteUpdateScriptRunner(script);
  return Attempt::kDone;
}

const char* ExecutionStatusText(int status) {
  switch (status) {
    case process::kStatusSuccess:
      return "Success";
    case process::kStatusTimeout:
      return "Timeout";
    default:
      return "Failed";
  }
}

struct CheckTimerState {
  std::mutex checkTimerInitLock;  // creation, and use by TriggerUpdateCheck
  std::mutex mu;                  // the two members below
  std::shared_ptr<timermanager::Timer> checkTimer;
  timermanager::TimerManager* owner = nullptr;
};
CheckTimerState& Timer() {
  static CheckTimerState s;
  return s;
}
std::shared_ptr<timermanager::Timer> CurrentTimer() {
  CheckTimerState& s = Timer();
  std::lock_guard lock(s.mu);
  return s.checkTimer;
}
void KeepTimer(std::shared_ptr<timermanager::Timer> timer, timermanager::TimerManager* owner) {
  CheckTimerState& s = Timer();
  std::lock_guard lock(s.mu);
  s.checkTimer = std::move(timer);
  s.owner = owner;
}

}  // namespace

base::Result<void> executeUpdateScript(const std::string& updateScriptPath) {
  const Hooks hooks = GetHooks();
  cpuIntensiveActionRunning().Set();
  Finally clear([] { cpuIntensiveActionRunning().Clear(); });
  for (Attempt a = Attempt::kAgain; a == Attempt::kAgain;) {
    a = TryHandOver(hooks, updateScriptPath);
    if (a == Attempt::kCanceled) {
      Log().Warnf("Hand-over of update script {} given up: waits canceled", updateScriptPath);
    }
  }
  return {};
}

void ExecuteUpdateScriptRunner(const std::string& updateScriptPath) {
  const Hooks hooks = GetHooks();
  Log().Infof("Starting updator to execute update script {}", updateScriptPath);
  const std::string updator = GetUpdatorPathByCurrentProcess();
  const process::RunResult run = process::SyncRunDetached(
      updator, {"--local_install", updateScriptPath}, hooks.updatorTimeLimit);
  if (!run.err && run.status == process::kStatusSuccess) return;

  const char* status = ExecutionStatusText(run.status);
  FailureContext context = {{"updatorPath", jsonutil::Value::String(updator)},
                            {"updateScriptPath", jsonutil::Value::String(updateScriptPath)},
                            {"executionStatus", jsonutil::Value::String(status)}};
  log::Fields fields = {{"updatorPath", updator},
                        {"updateScriptPath", updateScriptPath},
                        {"executionStatus", status}};
  // A runner's error without an exit code leaves it to the report, which takes it from the
  // error's exit status.
  if (!run.err || run.exitCode != -1) {
    context["exitcode"] = jsonutil::Value::Number(std::to_string(run.exitCode));
    fields["exitcode"] = run.exitCode;
  }
  const bool timedOut = run.status == process::kStatusTimeout;
  const std::string type =
      timedOut ? "ExecuteUpdateScriptRunnerTimeout" : "ExecuteUpdateScriptRunnerFailed";
  const log::Entry logger = Log().WithFields(fields);
  if (run.err) {
    logger.WithError(*run.err).Error(timedOut ? "Executing update script via updator timeout"
                                              : "Failed to execute update script via updator");
    reportExecutingFailure(type, *run.err, std::nullopt, std::move(context));
  } else {
    const base::Error& placeholder = timedOut ? errTimeoutPlaceholder() : errFailurePlaceholder();
    logger.Error(placeholder.Message());
    reportExecutingFailure(type, placeholder, std::nullopt, std::move(context));
  }
}

base::Result<void> InitCheckUpdateTimer() {
  static const base::Error initialized("Update check timer has been initialized");
  if (CurrentTimer()) return base::Fail(initialized);
  std::lock_guard init(Timer().checkTimerInitLock);
  if (CurrentTimer()) return base::Fail(initialized);

  const Hooks hooks = GetHooks();
  timermanager::TimerManager* manager =
      hooks.timers != nullptr ? hooks.timers : timermanager::GetTimerManager();
  if (manager == nullptr) {
    return base::Fail(base::Error("Global TimerManager instance is not initialized"));
  }
  auto timer = manager->CreateTimerInSeconds(doCheck, kCheckInterval);
  if (!timer) return base::Fail(timer.error());
  auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>((*timer)->Schedule());
  if (!schedule) {
    manager->DeleteTimer(*timer);
    return base::Fail(base::Error("Unexpected schedule type of netstat timer"));
  }
  schedule->NotImmediately();
  KeepTimer(*timer, manager);
  if (auto started = (*timer)->Run(); !started) {
    KeepTimer(nullptr, nullptr);
    manager->DeleteTimer(*timer);
    return base::Fail(started.error());
  }
  return {};
}

void doCheck() {
  if (auto checked = SafeUpdate(60s, 30s, "Periodic"); !checked) {
    Log().WithError(checked.error()).Error("Failed to check update periodically");
  }
}

void TriggerUpdateCheck() {
  std::lock_guard init(Timer().checkTimerInitLock);
  if (auto timer = CurrentTimer()) timer->SkipWaiting();
}

std::shared_ptr<timermanager::Timer> CheckTimerForTest() { return CurrentTimer(); }

void ResetCheckTimerForTest() {
  std::lock_guard init(Timer().checkTimerInitLock);
  CheckTimerState& s = Timer();
  std::shared_ptr<timermanager::Timer> timer;
  timermanager::TimerManager* owner = nullptr;
  {
    std::lock_guard lock(s.mu);
    timer = std::exchange(s.checkTimer, nullptr);
    owner = std::exchange(s.owner, nullptr);
  }
  if (timer && owner != nullptr) owner->DeleteTimer(timer);
}

}  // namespace morvex::update
