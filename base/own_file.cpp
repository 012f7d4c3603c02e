#include "base/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvex::base {
namespace {

// How many times an entry that is not ours is removed before giving up (someone keeps
// putting one back).
constexpr int kReplaceAttempts = 3;

// Removes what stands at path (a link, a special file, an empty directory, or a file of
// another user); true when it is gone.
bool RemoveEntry(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

Result<UniqueFd> OpenOwnFile(const std::string& path, int access, mode_t mode,
                             const BeforeReplace& beforeReplace) {
  int create = O_CREAT;
  int lastErr = 0;
  for (int attempt = 0; attempt <= kReplaceAttempts; ++attempt) {
    // O_NONBLOCK: opening a FIFO someone left there must not hang.
    UniqueFd fd(::open(path.c_str(), access | create | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    create = O_CREAT;
    struct stat st {};
    if (fd) {
      if (::fstat(fd.Get(), &st) != 0) return Fail(Error::FromErrno("stat " + path));
      bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
      if (ours && st.st_nlink == 1) {
        if ((st.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) {
          return Fail(Error::FromErrno("chmod " + path));
        }
        int flags = ::fcntl(fd.Get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
        return fd;
      }
      if (ours && beforeReplace) {
        if (auto r = beforeReplace(fd); !r) return Fail(r.error());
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
        return Fail(Error::FromErrno(lastErr, "open " + path));
      }
      bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
      if (ours) return Fail(Error::FromErrno(lastErr, "open " + path));
    }
    if (!RemoveEntry(path, st)) return Fail(Error::FromErrno("replace " + path));
    // Created anew, exclusively: an entry someone put back meanwhile (EEXIST) is opened
    // and looked at again in the next round.
    create = O_CREAT | O_EXCL;
  }
  return Fail(Errorf("open {}: the path keeps being replaced by another user", path));
}

}  // namespace morvex::base
