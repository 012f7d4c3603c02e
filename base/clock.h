// Clocks for timers: the machine's steady and wall clocks behind one interface, and a
// fake that tests move by hand. Depends on nothing of the project.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace morvex::base {

// Time spans are signed 64-bit nanosecond counts; a negative span from a schedule means
// that no further run will come.
using Duration = std::chrono::nanoseconds;
// Wall-clock instants, for calendars.
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
// Monotonic instants, for waits.
using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// Where timers read the time and how they sleep. Waits run on the steady clock; schedules
// that follow the calendar read the system clock. Tests swap in a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime SteadyNow() = 0;
  virtual SystemTime SystemNow() = 0;

  // Blocks the calling thread, which holds `lock` (the mutex that goes with `cv`), until
  // the steady time reaches `deadline` or Wake(cv) is called; it may also return early.
  // `lock` is released while the thread sleeps and held again when it returns.
  // SteadyTime::max() waits for a wake only.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         SteadyTime deadline) = 0;
  // Wakes the threads waiting on `cv`. The caller holds the mutex that goes with `cv`.
  virtual void Wake(std::condition_variable& cv) = 0;
};

// The machine's clocks (one shared instance).
const std::shared_ptr<Clock>& SystemClock();

// A clock that moves only when told to. Both readings start at the given instants and
// move together with Advance; SetSystemTime moves the wall clock alone, as an
// administrator or a time daemon would.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime systemStart,
                     SteadyTime steadyStart = SteadyTime(std::chrono::hours(1000)));

  SteadyTime SteadyNow() override;
  SystemTime SystemNow() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime deadline) override;
  void Wake(std::condition_variable& cv) override;

  void Advance(Duration d);
  void SetSystemTime(SystemTime t);

  // Waits (in real time, at most `timeout`) until at least `count` threads sleep in
  // WaitUntil having seen every Advance, SetSystemTime and Wake so far, that is, until
  // they have handled everything that was due. True when that happened in time.
  bool WaitForSleepers(std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable wake_;     // sleepers in WaitUntil
  std::condition_variable changed_;  // WaitForSleepers
  SteadyTime steadyNow_;
  SystemTime systemNow_;
  uint64_t epoch_ = 0;                // counts every change a sleeper must look at
  std::multiset<uint64_t> sleepers_;  // the epoch each sleeper went to sleep in
};

}  // namespace morvex::base
