#include "base/executil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/fd.h"

extern char** environ;

namespace morvex::executil {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using base::UniqueFd;

Result<void> FindExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, ""));
  if (!S_ISREG(st.st_mode))
    return Fail(Error::FromErrno(S_ISDIR(st.st_mode) ? EISDIR : EACCES, ""));
  if ((st.st_mode & 0111) == 0) return Fail(Error::FromErrno(EACCES, ""));
  return {};
}

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  std::string s(d);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error StatusError(int status) {
  auto detail = std::make_shared<ExitError>();
  std::string text;
  if (WIFEXITED(status)) {
    detail->exitCode = WEXITSTATUS(status);
    text = "exit status " + std::to_string(detail->exitCode);
  } else {
    detail->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    text = "signal: " + SignalName(detail->signal);
    if (WIFSIGNALED(status) && WCOREDUMP(status)) text += " (core dumped)";
  }
  return Error::WithDetail(std::move(text), std::move(detail));
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ChildReport(int errFd, int stage, int err) {
  int msg[2] = {stage, err};
  ssize_t ignored = ::write(errFd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

// Appends what the pipe holds now, without waiting for more.
void DrainAvailable(const UniqueFd& pipe, std::string* into) {
  int left = 0;
  if (!pipe || ::ioctl(pipe.Get(), FIONREAD, &left) != 0) return;
  char buf[16384];
  while (left > 0) {
    ssize_t n = ::read(pipe.Get(), buf, std::min<std::size_t>(sizeof buf, left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into->append(buf, static_cast<std::size_t>(n));
    left -= static_cast<int>(n);
  }
}

enum Stage { kStageDup = 0, kStageChdir = 1, kStageExec = 2 };

}  // namespace

const Error& ErrNotFound() {
  static const Error kErr("executable file not found in $PATH");
  return kErr;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    auto r = FindExecutable(name);
    if (!r) return Fail(base::Wrapf(r.error(), "exec: \"{}\"", name));
    return name;
  }
  const char* env = ::getenv("PATH");
  std::string_view path = env == nullptr ? "" : env;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Relative and empty entries would find programs in the working directory.
    if (!name.empty() && !dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (FindExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(Error(fmt::format("exec: \"{}\": {}", name, ErrNotFound().Message()), ErrNotFound()));
}

struct Cmd::State {
  std::optional<Error> lookErr;
  base::Context ctx;

  std::mutex mu;  // guards pid reaping against Kill from another thread
  pid_t pid = -1;
  bool started = false;
  bool reaped = false;
  bool waited = false;
  bool killed = false;
  bool group = false;
  int status = 0;

  UniqueFd pidfd;
  UniqueFd wake;  // an eventfd the stop callback signals
  UniqueFd outPipe;
  UniqueFd errPipe;
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  void Kill() {
    std::lock_guard lock(mu);
    if (!started || reaped || pid <= 0) return;
    ::kill(group ? -pid : pid, SIGKILL);
    killed = true;
  }
  // True once the child is reaped.
  bool TryReap() {
    std::lock_guard lock(mu);
    if (reaped) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = r == pid ? st : 0;
    }
    return reaped;
  }
};

Cmd::Cmd() : state_(std::make_unique<State>()) {}
Cmd::Cmd(Cmd&&) noexcept = default;
Cmd& Cmd::operator=(Cmd&& other) noexcept {
  if (this != &other) {
    if (state_ && state_->started && !state_->waited) {
      Kill();
      (void)Wait();
    }
    Path = std::move(other.Path);
    Args = std::move(other.Args);
    Env = std::move(other.Env);
    Dir = std::move(other.Dir);
    Setpgid = other.Setpgid;
    Stdout = other.Stdout;
    Stderr = other.Stderr;
    state_ = std::move(other.state_);
  }
  return *this;
}

Cmd::~Cmd() {
  if (state_ && state_->started && !state_->waited) {
    Kill();
    (void)Wait();
  }
}

pid_t Cmd::Pid() const { return state_ ? state_->pid : -1; }

void Cmd::Kill() {
  if (state_) state_->Kill();
}

Result<void> Cmd::Start() {
  State& s = *state_;
  if (s.started) return Fail(Error("exec: already started"));
  if (s.lookErr) return Fail(*s.lookErr);
  if (Path.empty()) return Fail(Error("exec: no command"));
  if (auto err = s.ctx.Err()) return Fail(*err);

  // Everything the child needs is computed before fork.
  std::vector<std::string> args = Args.empty() ? std::vector<std::string>{Path} : Args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (Env) {
    envCopy = *Env;
    for (auto& e : envCopy) envp.push_back(e.data());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  UniqueFd devNullIn(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd devNullOut(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!devNullIn || !devNullOut) return Fail(Error::FromErrno("open /dev/null"));
  auto makePipe = [](UniqueFd& r, UniqueFd& w) -> Result<void> {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
    r.Reset(p[0]);
    w.Reset(p[1]);
    return {};
  };
  UniqueFd outRead, outWrite, errRead, errWrite, reportRead, reportWrite;
  if (Stdout != nullptr) {
    if (auto r = makePipe(outRead, outWrite); !r) return r;
  }
  bool combined = Stdout != nullptr && Stdout == Stderr;
  if (Stderr != nullptr && !combined) {
    if (auto r = makePipe(errRead, errWrite); !r) return r;
  }
  if (auto r = makePipe(reportRead, reportWrite); !r) return r;
  int childIn = devNullIn.Get();
  int childOut = Stdout != nullptr ? outWrite.Get() : devNullOut.Get();
  int childErr = combined ? outWrite.Get() : Stderr != nullptr ? errWrite.Get() : devNullOut.Get();
  int reportFd = reportWrite.Get();
  const char* path = Path.c_str();
  const char* dir = Dir.empty() ? nullptr : Dir.c_str();
  bool group = Setpgid;

  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno("fork/exec " + Path));
  if (pid == 0) {
    if (group) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // Move the three descriptors out of the way first so none clobbers another.
    int moved[3] = {childIn, childOut, childErr};
    for (int& fd : moved) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) ChildReport(reportFd, kStageDup, errno);
    }
    for (int target = 0; target < 3; ++target) {
      if (::dup2(moved[target], target) < 0) ChildReport(reportFd, kStageDup, errno);
    }
    // Only 0 to 2 reach the program: a descriptor someone opened without close-on-exec
    // (a lock file, a socket) must not outlive us in it.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (dir != nullptr && ::chdir(dir) != 0) ChildReport(reportFd, kStageChdir, errno);
    ::execve(path, argv.data(), envp.data());
    ChildReport(reportFd, kStageExec, errno);
  }

  reportWrite.Reset();
  outWrite.Reset();
  errWrite.Reset();
  if (group) ::setpgid(pid, pid);  // also from here, so Kill never races the child's own call
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(reportRead.Get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (msg[0] == kStageChdir) return Fail(Error::FromErrno(msg[1], "chdir " + Dir));
    return Fail(Error::FromErrno(msg[1], "fork/exec " + Path));
  }

  {
    std::lock_guard lock(s.mu);
    s.pid = pid;
    s.started = true;
    s.group = group;
  }
  s.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  s.outPipe = std::move(outRead);
  s.errPipe = std::move(errRead);
  if (s.ctx.StopToken().stop_possible()) {
    s.wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    State* state = &s;
    s.onStop.emplace(s.ctx.StopToken(), std::function<void()>([state] {
                       state->Kill();
                       if (state->wake) {
                         uint64_t one = 1;
                         ssize_t ignored = ::write(state->wake.Get(), &one, sizeof one);
                         (void)ignored;
                       }
                     }));
  }
  return {};
}

Result<void> Cmd::Wait() {
  State& s = *state_;
  if (!s.started) return Fail(Error("exec: not started"));
  if (s.waited) return Fail(Error("exec: Wait was already called"));
  s.waited = true;
  bool exited = false;
  char buf[16384];
  while (true) {
    bool canceled = s.ctx.Err().has_value();
    if (canceled && !exited) s.Kill();
    if (!exited) exited = s.TryReap();
    // After a cancellation the output of the killed run is not waited for.
    if (exited && (canceled || (!s.outPipe && !s.errPipe))) break;
    if (exited && StopReadingAtExit) {
      DrainAvailable(s.outPipe, Stdout);
      DrainAvailable(s.errPipe, Stderr);
      break;
    }

    pollfd fds[4];
    int count = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (s.outPipe) outIdx = count, fds[count++] = {s.outPipe.Get(), POLLIN, 0};
    if (s.errPipe) errIdx = count, fds[count++] = {s.errPipe.Get(), POLLIN, 0};
    if (!exited && s.pidfd) pidIdx = count, fds[count++] = {s.pidfd.Get(), POLLIN, 0};
    int wakeIdx = -1;
    if (s.wake) wakeIdx = count, fds[count++] = {s.wake.Get(), POLLIN, 0};
    int timeout = -1;
    if (!exited && !s.pidfd) timeout = 20;  // no process descriptor: look again soon
    if (s.ctx.Deadline() && !canceled) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.ctx.Deadline() -
                                                               base::Context::Clock::now())
                      .count();
      int ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (canceled && !exited) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    int r = ::poll(fds, static_cast<nfds_t>(count), timeout);
    if (r < 0 && errno != EINTR) break;
    auto drain = [&](int idx, UniqueFd& pipe, std::string* into) {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t n = ::read(pipe.Get(), buf, sizeof buf);
      if (n > 0) {
        into->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipe.Reset();
      }
    };
    if (r > 0) {
      drain(outIdx, s.outPipe, Stdout);
      drain(errIdx, s.errPipe, Stderr);
      if (pidIdx >= 0 && fds[pidIdx].revents != 0) exited = s.TryReap();
      if (wakeIdx >= 0 && fds[wakeIdx].revents != 0) {
        uint64_t count = 0;
        ssize_t ignored = ::read(s.wake.Get(), &count, sizeof count);
        (void)ignored;
      }
    }
  }
  if (!exited) {
    int st = 0;
    while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(s.mu);
    s.reaped = true;
    s.status = st;
  }
  s.onStop.reset();
  s.outPipe.Reset();
  s.errPipe.Reset();
  s.pidfd.Reset();
  if (WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) return {};
  return Fail(StatusError(s.status));
}

Result<void> Cmd::Run() {
  if (auto r = Start(); !r) return r;
  return Wait();
}

Result<void> Cmd::Output(std::string& out) {
  if (Stdout != nullptr) return Fail(Error("exec: Stdout already set"));
  out.clear();
  Stdout = &out;
  return Run();
}

Result<void> Cmd::CombinedOutput(std::string& out) {
  if (Stdout != nullptr) return Fail(Error("exec: Stdout already set"));
  if (Stderr != nullptr) return Fail(Error("exec: Stderr already set"));
  out.clear();
  Stdout = &out;
  Stderr = &out;
  return Run();
}

Cmd Command(const std::string& name, std::vector<std::string> args) {
  Cmd cmd;
  cmd.Path = name;
  cmd.Args.push_back(name);
  for (auto& a : args) cmd.Args.push_back(std::move(a));
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (found) {
      cmd.Path = *found;
    } else {
      cmd.state_->lookErr = found.error();
    }
  }
  return cmd;
}

Cmd CommandWithContext(const base::Context& ctx, const std::string& name,
                       std::vector<std::string> args) {
  Cmd cmd = Command(name, std::move(args));
  cmd.state_->ctx = ctx;
  return cmd;
}

Cmd ProbeCommand(const std::string& name, std::vector<std::string> args) {
  Cmd cmd = CommandWithContext(base::Context::WithTimeout(kProbeTimeLimit), name, std::move(args));
  cmd.Setpgid = true;
  return cmd;
}

}  // namespace morvex::executil
