#include "agent/taskengine/task_dispatcher.h"

#include <chrono>
#include <memory>

#include "base/wraptask.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"

namespace morvex::taskengine {
namespace {

// How long the loop waits before it tries again when no thread could be started.
constexpr auto kThreadRetryWait = std::chrono::seconds(1);

}  // namespace

taskDispatcher::taskDispatcher() {
  std::lock_guard lock(l_);
  startLoopUnsafe();
}

void taskDispatcher::startLoopUnsafe() {
  if (loop_.joinable()) return;
  auto loop =
      base::StartJoinableWithDefaultPanicHandler([this](std::stop_token stop) { run(stop); });
  if (!loop) {
    // Jobs stay queued; the next PutTask tries again.
    log::GetLogger().WithError(loop.error()).Error("Start task dispatcher failed");
    return;
  }
  loop_ = std::move(*loop);
}

taskDispatcher::~taskDispatcher() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  std::unique_lock lock(l_);
  cond_.wait(lock, [this] { return concurrency_.load() == 0; });
}

void taskDispatcher::PutTask(TaskFunction job) {
  std::lock_guard lock(l_);
  taskQueue_.push_back(std::move(job));
  startLoopUnsafe();
  cond_.notify_all();
}

int32_t taskDispatcher::Concurrency() const { return concurrency_.load(); }

int64_t taskDispatcher::MaxConcurrency() const { return flagging::GetTaskConcurrencyHardlimit(); }

std::optional<TaskFunction> taskDispatcher::popTask() {
  std::lock_guard lock(l_);
  return popTaskUnsafe();
}

std::optional<TaskFunction> taskDispatcher::popTaskUnsafe() {
  if (taskQueue_.empty()) return std::nullopt;
  TaskFunction job = std::move(taskQueue_.front());
  taskQueue_.pop_front();
  return job;
}

void taskDispatcher::run(std::stop_token stop) {
  std::unique_lock lock(l_);
  while (true) {
    // The limit's low 32 bits, as a signed number, against the workers that exist.
    bool ready = cond_.wait(lock, stop, [this] {
      return !taskQueue_.empty() &&
             concurrency_.load() < static_cast<int32_t>(flagging::GetTaskConcurrencyHardlimit());
    });
    if (!ready) return;  // stopped
    concurrency_.fetch_add(1);
    auto job = std::make_shared<TaskFunction>(std::move(*popTaskUnsafe()));
    if (auto started = base::StartWithDefaultPanicHandler([this, job] { Work(std::move(*job)); });
        !started) {
      // No thread to be had: the job goes back to the head of the queue and the loop tries
      // again a little later.
      concurrency_.fetch_sub(1);
      taskQueue_.push_front(std::move(*job));
      log::GetLogger().WithError(started.error()).Error("Start task worker failed");
      cond_.wait_for(lock, stop, kThreadRetryWait, [] { return false; });
      if (stop.stop_requested()) return;
    }
  }
}

void taskDispatcher::Work(TaskFunction job) {
  while (true) {
    job();
    auto next = popTask();
    if (!next) break;
    job = std::move(*next);
  }
  // The queue is empty: leave under the lock, so the loop cannot miss the freed slot.
  std::unique_lock lock(l_);
  concurrency_.fetch_sub(1);
  cond_.notify_all();
}

taskDispatcher& GetDispatcher() {
  static taskDispatcher* dispatcher = new taskDispatcher();
  return *dispatcher;
}

}  // namespace morvex::taskengine
