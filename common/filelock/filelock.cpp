#include "common/filelock/filelock.h"

#include "base/file_lock.h"

namespace morvex::filelock {

base::Result<void> TryLockFd(int fd) { return base::TryLockExclusive(fd); }
base::Result<void> TryRLockFd(int fd) { return base::TryLockShared(fd); }
base::Result<void> UnlockFd(int fd) { return base::Unlock(fd); }

}  // namespace morvex::filelock
