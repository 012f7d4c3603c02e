// What the files of package statemanager share among themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/clock.h"

namespace morvex::statemanager::internal {

// The wall-clock time now, from the test hooks' clock when one is set.
base::SystemTime Now();

// A uniformly drawn integer from 0 to bound inclusive: the module's generator, or the test
// hooks' draw.
int64_t DrawRandom(int64_t bound);

// The timer manager of the module's timers: the test hooks' or the process's (null before
// it exists).
timermanager::TimerManager* Timers();

// Writes a caught fault's stack to standard output and reports it as a panic that does not
// end the process.
void ReportFault(const std::string& failure, const std::string& stack);

// Runs fn; a fault it throws is caught and reported as ReportFault does.
void RunReportingFaults(const std::function<void()>& fn);

// Counts the activities under way (refreshes, callbacks) for the test hooks' waits.
class Activities {
 public:
  // One activity for the scope's life.
  class Scope {
   public:
    explicit Scope(Activities& a) : a_(a) {
      std::lock_guard lock(a_.mu_);
      ++a_.count_;
    }
    ~Scope() {
      std::lock_guard lock(a_.mu_);
      if (--a_.count_ == 0) a_.idle_.notify_all();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Activities& a_;
  };

  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

// Forgets the memory copy of the configuration list.
void ResetConfigCacheForTest();

}  // namespace morvex::statemanager::internal
