#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

Result<FileLockGuard> FileLockGuard::Acquire(const std::string& path,
                                             std::chrono::milliseconds limit) {
  // flock has no time limit of its own: ask again, a little less often as time goes by.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(5);
  for (;;) {
    auto guard = TryAcquire(path);
    if (guard || guard.error().Errno() != EWOULDBLOCK) return guard;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Fail(Errorf("still held by another process after {:g} s",
                         std::chrono::duration<double>(limit).count()));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace morvex::base
