#include "common/apiserver/process_runner.h"

#include <fcntl.h>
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
#include "base/spawn.h"

namespace morvex::apiserver {
namespace {

using Clock = std::chrono::steady_clock;

base::Result<void> MakePipe(base::UniqueFd& readEnd, base::UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return {};
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1000));
}

void KillGroup(const base::Process& child) {
  (void)child.Signal(SIGKILL, true);
  (void)child.Signal(SIGKILL);
}

}  // namespace

ProgramRun RunProgram(const std::string& path, std::chrono::milliseconds timeLimit,
                      size_t outputLimit) {
  ProgramRun run;
  auto startFailed = [&](const base::Error& cause) {
    run.err = base::Wrapf(cause, "fork/exec {}", path);
    return run;
  };

  base::UniqueFd outRead, outWrite, errRead, errWrite;
  for (auto [r, w] : {std::pair{&outRead, &outWrite}, std::pair{&errRead, &errWrite}}) {
    if (auto made = MakePipe(*r, *w); !made) return startFailed(made.error());
  }
  base::SpawnOptions options;
  options.path = path;
  options.processGroup = true;
  options.stdio[1] = base::SpawnFd::Of(outWrite.Get());
  options.stdio[2] = base::SpawnFd::Of(errWrite.Get());
  auto spawned = base::Spawn(options);
  if (!spawned) {
    run.err = spawned.error();
    return run;
  }
  const base::Process& child = *spawned;
  const auto deadline = Clock::now() + timeLimit;
  outWrite.Reset();
  errWrite.Reset();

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
  if (timedOut || tooLong) KillGroup(child);

  // Both streams are closed: wait for the exit, still within the time limit.
  int status = 0;
  while (true) {
    if (timedOut || tooLong) {
      status = child.Wait();
      break;
    }
    if (auto done = child.TryWait()) {
      status = *done;
      break;
    }
    if (RemainingMs(deadline) == 0) {
      timedOut = true;
      KillGroup(child);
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
