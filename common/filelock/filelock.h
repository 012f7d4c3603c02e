// Package filelock: advisory whole-file locks (flock) on open files. A lock belongs to the
// open file description and ends when it is closed. Depends on base only.
#pragma once

#include <concepts>

#include "base/error.h"

namespace morvex::filelock {

// Anything that has an open file descriptor: a descriptor itself, or an object with Fd()
// (base::FileLockGuard) or Get() (base::UniqueFd).
template <typename F>
concept File = std::convertible_to<F, int> || requires(const F& f) {
  { f.Fd() } -> std::convertible_to<int>;
} || requires(const F& f) {
  { f.Get() } -> std::convertible_to<int>;
};

template <File F>
int FdOf(const F& f) {
  if constexpr (std::convertible_to<F, int>) {
    return static_cast<int>(f);
  } else if constexpr (requires { f.Fd(); }) {
    return f.Fd();
  } else {
    return f.Get();
  }
}

// Each returns the system's error unchanged; a lock held through another open file gives
// EWOULDBLOCK at once.
base::Result<void> TryLockFd(int fd);
base::Result<void> TryRLockFd(int fd);
base::Result<void> UnlockFd(int fd);

// Takes an exclusive lock without waiting.
template <File F>
base::Result<void> TryLock(const F& f) {
  return TryLockFd(FdOf(f));
}
// Takes a shared lock without waiting.
template <File F>
base::Result<void> TryRLock(const F& f) {
  return TryRLockFd(FdOf(f));
}
// Releases the lock.
template <File F>
base::Result<void> Unlock(const F& f) {
  return UnlockFd(FdOf(f));
}

}  // namespace morvex::filelock
