#pragma once

#include <atomic>
#include <cstdint>

namespace morvex::base {

// An atomic on/off switch; a new one is clear.
class AtomicBoolean {
 public:
  bool IsSet() const { return neverDirectRW_atomic_boolean_.load() == 1; }
  void Set() { neverDirectRW_atomic_boolean_.store(1); }
  void Clear() { neverDirectRW_atomic_boolean_.store(0); }
  // Replaces the value by `desired` when it holds `expected`; tells whether it did.
  bool CompareAndSwap(bool expected, bool desired) {
    uint32_t old = expected ? 1 : 0;
    return neverDirectRW_atomic_boolean_.compare_exchange_strong(old, desired ? 1 : 0);
  }

 private:
  std::atomic<uint32_t> neverDirectRW_atomic_boolean_{0};
};

// An atomic signed 32-bit counter; a new one is 0.
class AtomicInt32 {
 public:
  // Adds delta and returns the new value.
  int32_t Add(int32_t delta) { return value_.fetch_add(delta) + delta; }
  int32_t Load() const { return value_.load(); }

 private:
  std::atomic<int32_t> value_{0};
};

}  // namespace morvex::base
