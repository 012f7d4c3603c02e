#include "service/single/single.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "common/pathutil/pathutil.h"

namespace morvex::single {
namespace {

struct State {
  std::mutex mu;
  std::string lockfile;
  std::string pidFile = kPidFile;
  // Lock files opened by this process, by path. They stay open for the life of the
  // process: closing any descriptor of a file drops every record lock the process holds
  // on it, so no descriptor of a lock file is ever closed.
  std::map<std::string, int> openLocks;
};

State& GetState() {
  static State s;
  return s;
}

// How many times an entry that is not ours is removed before giving up (someone keeps
// putting one back).
constexpr int kReplaceAttempts = 3;

// Removes what stands at path (a link, a special file, an empty directory, or a file of
// another user); true when it is gone.
bool RemoveEntry(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Opens path for `access`, creating it with `mode` when missing, never through a link;
// whatever stands there that is not a regular file of this process's user is replaced.
// On success the file is a regular file of ours with exactly `mode`.
base::Result<base::UniqueFd> OpenOwnFile(const std::string& path, int access, mode_t mode) {
  int create = O_CREAT;
  int lastErr = 0;
  for (int attempt = 0; attempt <= kReplaceAttempts; ++attempt) {
    // O_NONBLOCK: opening a FIFO someone left there must not hang.
    base::UniqueFd fd(
        ::open(path.c_str(), access | create | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    struct stat st {};
    if (fd) {
      if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path));
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) {
          return base::Fail(base::Error::FromErrno("chmod " + path));
        }
        int flags = ::fcntl(fd.Get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd;
      }
      fd.Reset();
    } else {
      lastErr = errno;
      if (lastErr == EEXIST) continue;  // put back between our removal and our creation
      // A link (ELOOP), a directory (EISDIR), a FIFO without reader (ENXIO) or a file of
      // another user in a sticky directory (EACCES) may stand there; anything else is a
      // plain failure.
      if (::lstat(path.c_str(), &st) != 0) {
        return base::Fail(base::Error::FromErrno(lastErr, "open " + path));
      }
      bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
      if (ours) return base::Fail(base::Error::FromErrno(lastErr, "open " + path));
    }
    if (!RemoveEntry(path, st)) return base::Fail(base::Error::FromErrno("replace " + path));
    create = O_CREAT | O_EXCL;
  }
  return base::Fail(base::Errorf("open {}: the path keeps being replaced by another user", path));
}

void WritePidFile(const std::string& path) {
  auto fd = OpenOwnFile(path, O_WRONLY, 0644);
  if (!fd) return;
  if (::ftruncate(fd->Get(), 0) != 0) return;
  (void)base::WriteAll(fd->Get(), std::to_string(::getpid()));
}

}  // namespace

const base::Error& ErrAlreadyRunning() {
  static const base::Error err("the program is already running");
  return err;
}

void SetLockfile(std::string path) {
  std::lock_guard lock(GetState().mu);
  GetState().lockfile = std::move(path);
}

void SetPidFileForTest(std::string path) {
  std::lock_guard lock(GetState().mu);
  GetState().pidFile = path.empty() ? std::string(kPidFile) : std::move(path);
}

std::string Single::Filename() const {
  {
    std::lock_guard lock(GetState().mu);
    if (!GetState().lockfile.empty()) return GetState().lockfile;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return pathutil::Join(dir, name_ + ".lock");
}

base::Result<void> Single::CheckLock() {
  std::string path = Filename();
  State& s = GetState();
  std::string pidFile;
  {
    std::lock_guard lock(s.mu);
    pidFile = s.pidFile;
    auto it = s.openLocks.find(path);
    if (it != s.openLocks.end()) {
      file_ = it->second;
    } else {
      auto fd = OpenOwnFile(path, O_RDWR, 0600);
      if (!fd) return base::Fail(fd.error());
      file_ = fd->Release();
      s.openLocks.emplace(path, file_);
    }
  }

  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, whatever its size
  fl.l_pid = ::getpid();
  if (::fcntl(file_, F_SETLK, &fl) != 0) return base::Fail(ErrAlreadyRunning());

  WritePidFile(pidFile);
  return {};
}

}  // namespace morvex::single
