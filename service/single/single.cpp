#include "service/single/single.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "base/own_file.h"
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

void WritePidFile(const std::string& path) {
  auto fd = base::OpenOwnFile(path, O_WRONLY, 0644);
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
      // A lock file of ours with more names that is about to be replaced is first locked
      // and kept until the new one is locked; when another process holds its lock, that is
      // the running agent, and nothing is replaced.
      auto fd = base::OpenOwnFile(path, O_RDWR, 0600, [&](base::UniqueFd& file) {
        if (!TryLock(file.Get())) return base::Result<void>(base::Fail(ErrAlreadyRunning()));
        replaced = std::move(file);
        return base::Result<void>();
      });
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
