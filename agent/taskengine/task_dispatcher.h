// The worker pool (package taskengine): queued jobs run in arrival order on worker threads,
// never more at once than the hard limit "task.concurrencyHardLimit", read anew each time
// the pool decides whether to start a worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace morvex::taskengine {

using TaskFunction = std::function<void()>;

class taskDispatcher {
 public:
  // Starts the pool's loop; when no thread can be had for it, PutTask tries again (the
  // jobs wait in the queue meanwhile).
  taskDispatcher();
  // Stops the loop and waits until every worker has ended (the process-wide pool is never
  // destroyed; test pools are).
  ~taskDispatcher();
  taskDispatcher(const taskDispatcher&) = delete;
  taskDispatcher& operator=(const taskDispatcher&) = delete;

  // Queues a job and wakes the loop. Never refuses: beyond the limit jobs wait, and so do
  // they while no worker thread can be had (the loop tries again every second).
  void PutTask(TaskFunction job);
  // The number of workers that exist now.
  int32_t Concurrency() const;
  // The hard limit.
  int64_t MaxConcurrency() const;

 private:
  // Under l_.
  void startLoopUnsafe();
  void run(std::stop_token stop);
  void Work(TaskFunction job);
  std::optional<TaskFunction> popTask();
  std::optional<TaskFunction> popTaskUnsafe();

  mutable std::mutex l_;
  std::condition_variable_any cond_;
  std::deque<TaskFunction> taskQueue_;
  std::atomic<int32_t> concurrency_{0};
  std::jthread loop_;
};

// The process-wide pool, created and started on first use.
taskDispatcher& GetDispatcher();

}  // namespace morvex::taskengine
