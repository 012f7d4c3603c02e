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
#include "base/spawn.h"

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

// Appends data to into as far as limit allows; the rest is dropped.
void Keep(std::string* into, const char* data, std::size_t n, std::size_t limit) {
  if (into->size() < limit) into->append(data, std::min(n, limit - into->size()));
}

// Appends what the pipe holds now, without waiting for more.
void DrainAvailable(const UniqueFd& pipe, std::string* into, std::size_t limit) {
  int left = 0;
  if (!pipe || ::ioctl(pipe.Get(), FIONREAD, &left) != 0) return;
  char buf[16384];
  while (left > 0) {
    ssize_t n = ::read(pipe.Get(), buf, std::min<std::size_t>(sizeof buf, left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Keep(into, buf, static_cast<std::size_t>(n), limit);
    left -= static_cast<int>(n);
  }
}

}  // namespace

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

  std::optional<base::Process> proc;
  bool started = false;
  bool waited = false;
  bool group = false;

  UniqueFd wake;  // an eventfd the stop callback signals
  UniqueFd outPipe;
  UniqueFd errPipe;
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  void Kill() {
    if (proc) (void)proc->Signal(SIGKILL, group);
  }
  // True once the child is reaped.
  bool TryReap() { return proc->TryWait().has_value(); }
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
    Credential = std::move(other.Credential);
    Stdout = other.Stdout;
    Stderr = other.Stderr;
    StdinFd = other.StdinFd;
    StdoutFd = other.StdoutFd;
    StderrFd = other.StderrFd;
    CaptureLimit = other.CaptureLimit;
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

pid_t Cmd::Pid() const { return state_ && state_->proc ? state_->proc->Pid() : -1; }

std::optional<base::Process> Cmd::Process() const {
  if (!state_) return std::nullopt;
  return state_->proc;
}

void Cmd::Kill() {
  if (state_) state_->Kill();
}

Result<void> Cmd::Signal(int sig) const {
  if (!state_ || !state_->proc) return Fail(Error("os: process not initialized"));
  return state_->proc->Signal(sig);
}

Result<void> Cmd::Start() {
  State& s = *state_;
  if (s.started) return Fail(Error("exec: already started"));
  if (s.lookErr) return Fail(*s.lookErr);
  if (Path.empty()) return Fail(Error("exec: no command"));
  if (auto err = s.ctx.Err()) return Fail(*err);

  auto makePipe = [](UniqueFd& r, UniqueFd& w) -> Result<void> {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
    r.Reset(p[0]);
    w.Reset(p[1]);
    return {};
  };
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (Stdout != nullptr) {
    if (auto r = makePipe(outRead, outWrite); !r) return r;
  }
  bool combined = Stdout != nullptr && Stdout == Stderr;
  if (Stderr != nullptr && !combined) {
    if (auto r = makePipe(errRead, errWrite); !r) return r;
  }
  auto stream = [](int fd) { return fd >= 0 ? base::SpawnFd::Of(fd) : base::SpawnFd::Null(); };
  base::SpawnOptions o;
  o.path = Path;
  o.argv = Args;
  o.env = Env;
  o.dir = Dir;
  o.credentials = Credential;
  o.processGroup = Setpgid;
  o.foregroundTerminal = ForegroundTerminal;
  o.shellOnNoExec = ShellOnNoExec;
  o.childHook = ChildHook;
  o.childHookArg = ChildHookArg;
  o.stdio[0] = stream(StdinFd);
  o.stdio[1] = stream(Stdout != nullptr ? outWrite.Get() : StdoutFd);
  o.stdio[2] = stream(combined ? outWrite.Get() : Stderr != nullptr ? errWrite.Get() : StderrFd);
  auto proc = base::Spawn(o);
  if (!proc) return Fail(proc.error());

  s.proc = std::move(*proc);
  s.started = true;
  s.group = Setpgid;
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
  const int pidfd = s.proc->PidFd();
  char buf[16384];
  while (true) {
    bool canceled = s.ctx.Err().has_value();
    if (canceled && !exited) s.Kill();
    if (!exited) exited = s.TryReap();
    // After a cancellation the output of the killed run is not waited for.
    if (exited && (canceled || (!s.outPipe && !s.errPipe))) break;
    if (exited && StopReadingAtExit) {
      DrainAvailable(s.outPipe, Stdout, CaptureLimit);
      DrainAvailable(s.errPipe, Stderr, CaptureLimit);
      break;
    }

    pollfd fds[4];
    int count = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (s.outPipe) outIdx = count, fds[count++] = {s.outPipe.Get(), POLLIN, 0};
    if (s.errPipe) errIdx = count, fds[count++] = {s.errPipe.Get(), POLLIN, 0};
    if (!exited && pidfd >= 0) pidIdx = count, fds[count++] = {pidfd, POLLIN, 0};
    int wakeIdx = -1;
    if (s.wake) wakeIdx = count, fds[count++] = {s.wake.Get(), POLLIN, 0};
    int timeout = -1;
    if (!exited && pidfd < 0) timeout = 20;  // no process descriptor: look again soon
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
        Keep(into, buf, static_cast<std::size_t>(n), CaptureLimit);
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
  int status = exited ? *s.proc->TryWait() : s.proc->Wait();
  s.onStop.reset();
  s.outPipe.Reset();
  s.errPipe.Reset();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Fail(StatusError(status));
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
