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

// Places a non-blocking write lock over the whole of fd; false when another process holds
// one (or the lock call fails).
bool TryLock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of the file, whatever its size
  fl.l_pid = ::getpid();
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

// Opens path for `access`, creating it with `mode` when missing, never through a link;
// whatever stands there that is not a regular file of this process's user with a single
// name is replaced (a file with more names is shared with some other path: writing or
// chmod-ing it would reach that path too). On success the file is a regular file of ours,
// with one name and exactly `mode`.
//
// held: for the lock file. A file of ours with more names that is about to be replaced is
// first write-locked and kept in *held until the caller has locked the new one; when
// another process holds its lock, that is the running agent: ErrAlreadyRunning, and
// nothing is replaced.
base::Result<base::UniqueFd> OpenOwnFile(const std::string& path, int access, mode_t mode,
                                         base::UniqueFd* held = nullptr) {
  int create = O_CREAT;
  int lastErr = 0;
  for (int attempt = 0; attempt <= kReplaceAttempts; ++attempt) {
    // O_NONBLOCK: opening a FIFO someone left there must not hang.
    base::UniqueFd fd(
        ::open(path.c_str(), access | create | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    create = O_CREAT;
    struct stat st {};
    if (fd) {
      if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path));
      bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
      if (ours && st.st_nlink == 1) {
        if ((st.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) {
          return base::Fail(base::Error::FromErrno("chmod " + path));
        }
        int flags = ::fcntl(fd.Get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd;
      }
      if (ours && held != nullptr) {
        if (!TryLock(fd.Get())) return base::Fail(ErrAlreadyRunning());
        *held = std::move(fd);
      }
      // Remove only what was looked at: another entry put there meanwhile is looked at
      // again.
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 &&
          (now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        continue;
      }
      fd.Reset();
    } else {
      lastErr = errno;
      // Put back between our removal and our exclusive creation: opened and looked at in
      // the next round, like any entry found there.
      if (lastErr == EEXIST) continue;
      // A link (ELOOP), a directory (EISDIR), a FIFO without reader (ENXIO) or a file of
      // another user in a sticky directory (EACCES) may stand there; anything else is a
      // plain failure.
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && lastErr != ENOENT) continue;  // gone meanwhile: look again
        return base::Fail(base::Error::FromErrno(lastErr, "open " + path));
      }
      bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
      if (ours) return base::Fail(base::Error::FromErrno(lastErr, "open " + path));
    }
    if (!RemoveEntry(path, st)) return base::Fail(base::Error::FromErrno("replace " + path));
    // Created anew, exclusively: an entry someone put back meanwhile (EEXIST) is opened
    // and looked at again in the next round.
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
  base::UniqueFd replaced;
  {
    std::lock_guard lock(s.mu);
    pidFile = s.pidFile;
    auto it = s.openLocks.find(path);
    if (it != s.openLocks.end()) {
      file_ = it->second;
    } else {
      auto fd = OpenOwnFile(path, O_RDWR, 0600, &replaced);
      if (!fd) return base::Fail(fd.error());
      file_ = fd->Release();
      s.openLocks.emplace(path, file_);
    }
  }

  // `replaced` (a linked lock file taken away from its name) is let go only now, once the
  // new file is locked.
  if (!TryLock(file_)) return base::Fail(ErrAlreadyRunning());

  WritePidFile(pidFile);
  return {};
}

}  // namespace morvex::single
