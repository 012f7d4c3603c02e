#include "update/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/own_file.h"
#include "common/pathutil/pathutil.h"

namespace morvex::update {
namespace {

// Takers that keep finding the file replaced under them meet a busy stream of updaters.
constexpr int kMaxReopens = 64;

std::atomic<int64_t> lockPauseMs{0};

// Sets a write lock over the whole file without waiting; the system's error.
int TrySetLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (::fcntl(fd, F_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether the open file is still the one at the path.
bool StillAtPath(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

std::string LockPath() {
  auto dir = pathutil::GetTempPath();
  std::string base = dir ? *dir : pathutil::PathOf(dir.error());
  if (base.empty()) base = "/tmp";
  return base + "/" + kLockName + ".lock";
}

SingleAppLock SingleAppLock::Take(const std::string& path) {
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    auto file = base::OpenOwnFile(path, O_RDWR, 0600);
    if (!file) return SingleAppLock(Outcome::kFailed, {}, path, file.error().Message());
    if (int64_t pause = lockPauseMs.load(); pause > 0 && attempt == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (int err = TrySetLock(file->Get()); err != 0) {
      if (err == EAGAIN || err == EACCES) return SingleAppLock(Outcome::kBusy, {}, path, "");
      return SingleAppLock(Outcome::kFailed, {}, path,
                           base::Error::FromErrno(err, "fcntl " + path).Message());
    }
    // A holder removes the file before it lets the lock go: a lock on a file that is no
    // longer at the path guards nothing.
    if (StillAtPath(file->Get(), path)) {
      return SingleAppLock(Outcome::kLocked, std::move(*file), path, "");
    }
  }
  return SingleAppLock(Outcome::kBusy, {}, path, "");
}

void SingleAppLock::Release() {
  if (outcome_ != Outcome::kLocked || !fd_) return;
  if (StillAtPath(fd_.Get(), path_)) ::unlink(path_.c_str());
  fd_.Reset();
  outcome_ = Outcome::kFailed;
}

void SetLockPauseForTest(std::chrono::milliseconds pause) { lockPauseMs = pause.count(); }

}  // namespace morvex::update
