#include "common/instance/internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/text.h"
#include "common/pathutil/pathutil.h"

extern char** environ;

namespace morvex::instance::internal {
namespace {

// The program to run for a name: a name with "/" as it is, else the first regular file with
// an execute bit in an absolute entry of PATH.
base::Result<std::string> Find(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = pathutil::Join(dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return base::Fail(base::Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

}  // namespace

std::string HybridFile(const char* name) {
  auto dir = pathutil::GetHybridPath();
  std::string path = dir ? *dir : pathutil::PathOf(dir.error());
  if (path.empty()) return "";
  return pathutil::Join(path, name);
}

std::string TrimSpace(std::string_view s) { return std::string(base::TrimAsciiSpace(s)); }

std::string ReadTrimmed(const char* name) {
  std::string path = HybridFile(name);
  if (path.empty()) return "";
  auto data = base::ReadFile(path);
  return data ? TrimSpace(*data) : "";
}

base::Result<void> ReplaceFile(const std::string& path, std::string_view data) {
  if (path.empty()) return base::Fail(base::Error("write: the hybrid directory is unknown"));
  if (auto r = base::ReplaceFile(path, data, base::FileMode{0600, {}}); !r) {
    return base::Fail(base::Wrapf(r.error(), "write {}", path));
  }
  return {};
}

base::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeLimit) {
  auto path = Find(program);
  if (!path) return base::Fail(path.error());

  std::vector<std::string> argText = {program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.Reset();
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "fork/exec " + *path));

  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::string out;
  bool exited = false;
  int status = 0;
  bool timedOut = false;
  auto reap = [&](int flags) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      status = st;
    }
  };
  char buf[8192];
  while (readEnd || !exited) {
    if (!exited) reap(WNOHANG);
    if (exited && !readEnd) break;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    int readIdx = -1;
    if (readEnd) readIdx = n, p[n++] = {readEnd.Get(), POLLIN, 0};
    if (!exited && pidfd) p[n++] = {pidfd.Get(), POLLIN, 0};
    int wait = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    if (!exited && !pidfd) wait = std::min(wait, 20);  // no process descriptor: look again soon
    int r = ::poll(p, static_cast<nfds_t>(n), wait);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && readIdx >= 0 && (p[readIdx].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        readEnd.Reset();
      }
    }
  }
  if (timedOut || !exited) {
    ::kill(-pid, SIGKILL);
    if (!exited) reap(0);
    if (timedOut) {
      return base::Fail(
          base::Errorf("{} still running after {} ms: killed", program, timeLimit.count()));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  if (WIFEXITED(status)) return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  return base::Fail(base::Errorf("signal: {}", WTERMSIG(status)));
}

}  // namespace morvex::instance::internal
