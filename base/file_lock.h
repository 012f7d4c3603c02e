#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::base {

// flock(2) on an open descriptor, retried on EINTR. Each returns the system's error;
// a lock held elsewhere gives EWOULDBLOCK at once for the Try forms.
Result<void> LockExclusive(int fd);
Result<void> TryLockExclusive(int fd);
Result<void> TryLockShared(int fd);
Result<void> Unlock(int fd);

// Holds an exclusive flock on a lock file for its lifetime. The lock belongs to the
// open file, so closing the descriptor (the destructor) also releases it.
class FileLockGuard {
 public:
  // Opens (creating it 0600 when missing, never following a link) and locks `path`,
  // waiting for the lock.
  static Result<FileLockGuard> Acquire(const std::string& path);
  // The same without waiting: EWOULDBLOCK when another open file holds it.
  static Result<FileLockGuard> TryAcquire(const std::string& path);
  // Waits at most `limit`, then fails saying how long it waited.
  static Result<FileLockGuard> Acquire(const std::string& path, std::chrono::milliseconds limit);

  int Fd() const { return fd_.Get(); }

 private:
  explicit FileLockGuard(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace morvex::base
