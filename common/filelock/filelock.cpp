#include "common/filelock/filelock.h"

#include <cerrno>
#include <thread>

#include "base/file_lock.h"

namespace morvex::filelock {

base::Result<void> TryLockFd(int fd) { return base::TryLockExclusive(fd); }
base::Result<void> TryRLockFd(int fd) { return base::TryLockShared(fd); }
base::Result<void> UnlockFd(int fd) { return base::Unlock(fd); }

const base::Error& ErrTimeout() {
  static const base::Error err("i/o timeout");
  return err;
}

base::Result<void> LockFdWithTimeout(int fd, bool exclusive, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    auto locked = exclusive ? TryLockFd(fd) : TryRLockFd(fd);
    if (locked || locked.error().Errno() != EWOULDBLOCK) return locked;
    // Compared in milliseconds: a time-out near the end of its range must not overflow.
    if (timeout.count() != 0 &&
        (timeout <= kPollInterval || std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - start) > timeout - kPollInterval)) {
      return base::Fail(ErrTimeout());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace morvex::filelock
