#include "common/apiserver/process_runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "common/apiserver/provider_children.h"

extern char** environ;

namespace morvex::apiserver {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends are both above 2, so that the child's dup2 onto 0..2 never meets an
// end already sitting there.
base::Result<void> MakePipe(base::UniqueFd& readEnd, base::UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  base::UniqueFd ends[2] = {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.Get() > 2) continue;
    int moved = ::fcntl(end.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::Fail(base::Error::FromErrno("fcntl"));
    end.Reset(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return {};
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1000));
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

ProgramRun RunProgram(const std::string& path, std::chrono::milliseconds timeLimit,
                      size_t outputLimit) {
  ProgramRun run;
  auto startFailed = [&](const base::Error& cause) {
    run.err = base::Wrapf(cause, "fork/exec {}", path);
    return run;
  };

  // Everything the child needs is made before fork: it then only makes async-signal-safe
  // calls.
  base::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return startFailed(base::Error::FromErrno("open /dev/null"));
  base::UniqueFd outRead, outWrite, errRead, errWrite, execRead, execWrite;
  for (auto [r, w] : {std::pair{&outRead, &outWrite}, std::pair{&errRead, &errWrite},
                      std::pair{&execRead, &execWrite}}) {
    if (auto made = MakePipe(*r, *w); !made) return startFailed(made.error());
  }
  if (devNull.Get() <= 2) {
    int moved = ::fcntl(devNull.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return startFailed(base::Error::FromErrno("fcntl"));
    devNull.Reset(moved);
  }
  std::vector<char> pathCopy(path.begin(), path.end());
  pathCopy.push_back('\0');
  char* argv[] = {pathCopy.data(), nullptr};
  char** envp = environ;
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  struct sigaction defaultAction;
  std::memset(&defaultAction, 0, sizeof defaultAction);
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);

  pid_t pid = ::fork();
  if (pid < 0) return startFailed(base::Error::FromErrno("fork"));
  if (pid == 0) {
    ::setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaultAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);
    if (::dup2(devNull.Get(), 0) < 0 || ::dup2(outWrite.Get(), 1) < 0 ||
        ::dup2(errWrite.Get(), 2) < 0) {
      int e = errno;
      (void)!::write(execWrite.Get(), &e, sizeof e);
      ::_exit(127);
    }
    // Descriptors some other part of the process left inheritable stay out of the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(pathCopy.data(), argv, envp);
    int e = errno;
    (void)!::write(execWrite.Get(), &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that a kill right after fork reaches the group
  (void)internal::AddProviderChild(pid);  // ended with the agent, whatever its limit
  const auto deadline = Clock::now() + timeLimit;
  outWrite.Reset();
  errWrite.Reset();
  execWrite.Reset();

  // The exec pipe closes on a successful exec, or carries the child's errno.
  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(execRead.Get(), &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int ignored = 0;
    (void)internal::WaitProviderChild(pid, &ignored, 0);
    return startFailed(base::Error::FromErrno(childErrno, "exec"));
  }

  bool timedOut = false;
  bool tooLong = false;
  base::UniqueFd* streams[2] = {&outRead, &errRead};
  std::string* texts[2] = {&run.stdoutText, &run.stderrText};
  while (outRead || errRead) {
    pollfd fds[2];
    int count = 0;
    int index[2];
    for (int i = 0; i < 2; ++i) {
      if (!*streams[i]) continue;
      fds[count] = {streams[i]->Get(), POLLIN, 0};
      index[count++] = i;
    }
    int timeout = RemainingMs(deadline);
    if (timeout == 0) {
      timedOut = true;
      break;
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) {
      timedOut = true;  // cannot wait any more: end the run as a time-out would
      break;
    }
    for (int k = 0; k < count && ready > 0; ++k) {
      if (fds[k].revents == 0) continue;
      int i = index[k];
      char buf[65536];
      ssize_t n = ::read(streams[i]->Get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams[i]->Reset();
        continue;
      }
      if (texts[i]->size() + static_cast<size_t>(n) > outputLimit) {
        texts[i]->append(buf, outputLimit - texts[i]->size());
        tooLong = true;
        break;
      }
      texts[i]->append(buf, static_cast<size_t>(n));
    }
    if (tooLong) break;
  }
  if (timedOut || tooLong) KillGroup(pid);

  // Both streams are closed: wait for the exit, still within the time limit.
  int status = 0;
  while (true) {
    pid_t done = internal::WaitProviderChild(pid, &status, (timedOut || tooLong) ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      run.err = base::Error::FromErrno("wait");
      return run;
    }
    if (RemainingMs(deadline) == 0) {
      timedOut = true;
      KillGroup(pid);
      continue;
    }
    ::poll(nullptr, 0, 10);
  }

  auto seconds = std::chrono::duration<double>(timeLimit).count();
  if (timedOut) {
    run.err = base::Errorf("{} did not finish within {} s and was killed", path, seconds);
  } else if (tooLong) {
    run.err = base::Errorf("{} printed more than {} bytes and was killed", path, outputLimit);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.err = base::Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    run.err = base::Errorf("signal: {}", ::sigdescr_np(WTERMSIG(status)));
  }
  return run;
}

base::Result<void> CheckProgramTrusted(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return base::Fail(
        base::Errorf("{} is owned by uid {}, neither root nor uid {}", path, st.st_uid, euid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(
        base::Errorf("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777));
  }
  return {};
}

}  // namespace morvex::apiserver
