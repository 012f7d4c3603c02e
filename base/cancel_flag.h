#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace morvex::base {

// The state of a cancel flag.
enum class State : int {
  kNotSet = 0,
  kCanceled = 1,   // the session failed or timed out
  kCompleted = 2,  // the server stopped the session task
  kShutDown = 3,
};

// Tells a task to stop and why.
class CancelFlag {
 public:
  virtual ~CancelFlag() = default;
  virtual bool Canceled() = 0;
  virtual void Set(State state) = 0;
  virtual bool ShutDown() = 0;
  virtual State GetState() = 0;
  virtual State Wait() = 0;
};

// A cancel flag whose waiters are released once, by the first Set. Later Sets change the
// state only. Shared by reference (std::shared_ptr) between the owner and the waiters.
class ChanneledCancelFlag final : public CancelFlag {
 public:
  bool Canceled() override { return GetState() == State::kCanceled; }
  bool ShutDown() override { return GetState() == State::kShutDown; }
  State GetState() override {
    std::shared_lock lock(m_);
    return state_;
  }
  // Blocks until the first Set, then returns the state at that moment.
  State Wait() override {
    std::unique_lock lock(m_);
    released_.wait(lock, [&] { return closed_; });
    return state_;
  }
  // Waits at most `timeout`; false (and no state) when the flag was not set by then.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout, State* state) {
    std::unique_lock lock(m_);
    if (!released_.wait_for(lock, timeout, [&] { return closed_; })) return false;
    if (state != nullptr) *state = state_;
    return true;
  }
  void Set(State state) override {
    std::unique_lock lock(m_);
    state_ = state;
    if (!closed_) {
      closed_ = true;
      released_.notify_all();
    }
  }

 private:
  State state_ = State::kNotSet;
  bool closed_ = false;
  std::shared_mutex m_;
  std::condition_variable_any released_;
};

inline std::shared_ptr<ChanneledCancelFlag> NewChanneledCancelFlag() {
  return std::make_shared<ChanneledCancelFlag>();
}

}  // namespace morvex::base
