#include "base/clock.h"

namespace morvex::base {
namespace {

class RealClock : public Clock {
 public:
  SteadyTime SteadyNow() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  SystemTime SystemNow() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 SteadyTime deadline) override {
    if (deadline == SteadyTime::max()) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
  void Wake(std::condition_variable& cv) override { cv.notify_all(); }
};

}  // namespace

const std::shared_ptr<Clock>& SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(SystemTime systemStart, SteadyTime steadyStart)
    : steadyNow_(steadyStart), systemNow_(systemStart) {}

SteadyTime FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return steadyNow_;
}

SystemTime FakeClock::SystemNow() {
  std::lock_guard lock(mu_);
  return systemNow_;
}

// The caller's mutex is taken before mu_ everywhere (here and in Wake); Advance and
// SetSystemTime take mu_ alone, so the order is never reversed. The epoch is read while
// the caller still holds its mutex, so a state change made under that mutex after the
// caller let go of it is always followed by a Wake this sleeper sees.
void FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                          SteadyTime deadline) {
  std::unique_lock guard(mu_);
  if (steadyNow_ >= deadline) return;
  const uint64_t start = epoch_;
  auto slot = sleepers_.insert(start);
  changed_.notify_all();
  lock.unlock();
  wake_.wait(guard, [&] { return epoch_ != start || steadyNow_ >= deadline; });
  sleepers_.erase(slot);
  guard.unlock();
  lock.lock();
}

void FakeClock::Wake(std::condition_variable&) {
  std::lock_guard guard(mu_);
  ++epoch_;
  wake_.notify_all();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard guard(mu_);
  steadyNow_ += d;
  systemNow_ += d;
  ++epoch_;
  wake_.notify_all();
}

void FakeClock::SetSystemTime(SystemTime t) {
  std::lock_guard guard(mu_);
  systemNow_ = t;
  ++epoch_;
  wake_.notify_all();
}

bool FakeClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(mu_);
  return changed_.wait_for(guard, timeout, [&] { return sleepers_.count(epoch_) >= count; });
}

}  // namespace morvex::base
