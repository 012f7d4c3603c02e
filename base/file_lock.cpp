#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace morvex::base {
namespace {

Result<void> Flock(int fd, int op, const char* what) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(what));
  }
  return {};
}

Result<FileLockGuard> Open(const std::string& path, bool wait, auto make) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(Error::FromErrno("open " + path));
  auto locked = wait ? LockExclusive(fd.Get()) : TryLockExclusive(fd.Get());
  if (!locked) return Fail(locked.error());
  return make(std::move(fd));
}

}  // namespace

Result<void> LockExclusive(int fd) { return Flock(fd, LOCK_EX, "flock"); }
Result<void> TryLockExclusive(int fd) { return Flock(fd, LOCK_EX | LOCK_NB, "flock"); }
Result<void> TryLockShared(int fd) { return Flock(fd, LOCK_SH | LOCK_NB, "flock"); }
Result<void> Unlock(int fd) { return Flock(fd, LOCK_UN, "flock"); }

Result<FileLockGuard> FileLockGuard::Acquire(const std::string& path) {
  return Open(path, true, [](UniqueFd fd) { return FileLockGuard(std::move(fd)); });
}

Result<FileLockGuard> FileLockGuard::TryAcquire(const std::string& path) {
  return Open(path, false, [](UniqueFd fd) { return FileLockGuard(std::move(fd)); });
}

}  // namespace morvex::base
