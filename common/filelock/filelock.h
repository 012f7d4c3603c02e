// Package filelock: advisory whole-file locks (flock) on open files. A lock belongs to the
// open file description and ends when it is closed. Depends on base only.
#pragma once

#include <chrono>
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

// "i/o timeout": a waiting lock ran out of time (compare with Is).
const base::Error& ErrTimeout();

// How often a waiting lock asks again.
inline constexpr std::chrono::milliseconds kPollInterval{50};

// Takes the lock (exclusive or shared), asking again every kPollInterval while another open
// file holds it. A timeout of zero waits without limit; otherwise the wait gives up with
// ErrTimeout once less than one interval of it remains (a negative timeout after the first
// busy try). Any other error of the system is returned at once, unchanged.
base::Result<void> LockFdWithTimeout(int fd, bool exclusive, std::chrono::milliseconds timeout);

template <File F>
base::Result<void> LockWithTimeout(const F& f, bool exclusive, std::chrono::milliseconds timeout) {
  return LockFdWithTimeout(FdOf(f), exclusive, timeout);
}

}  // namespace morvex::filelock
