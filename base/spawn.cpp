#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fd.h"

extern char** environ;

namespace morvex::base {
namespace {

// The child-side steps, in the order the child takes them; a failure reports its step.
enum Step : int {
  kSession,
  kTerminal,
  kGroup,
  kForeground,
  kHook,
  kDup,
  kGroups,
  kGid,
  kUid,
  kChdir,
  kExec,
};

const char* StepName(int step) {
  switch (step) {
    case kSession:
      return "setsid";
    case kTerminal:
      return "ioctl TIOCSCTTY";
    case kGroup:
      return "setpgid";
    case kForeground:
      return "tcsetpgrp";
    case kHook:
      return "child hook";
    case kDup:
      return "dup2";
    case kGroups:
      return "setgroups";
    case kGid:
      return "setgid";
    case kUid:
      return "setuid";
    default:
      return "fork/exec";
  }
}

// Raw system calls: the C library's set*id wrappers signal every thread of the process to
// change them all, which must not happen from a child that shares the parent's memory.
// (On i386 the plain numbers take 16-bit ids.)
#ifdef SYS_setresuid32
constexpr long kSetGroups = SYS_setgroups32, kSetResGid = SYS_setresgid32,
               kSetResUid = SYS_setresuid32;
#else
constexpr long kSetGroups = SYS_setgroups, kSetResGid = SYS_setresgid, kSetResUid = SYS_setresuid;
#endif

// What the child needs, prepared by the parent: the child runs on memory it shares with
// the suspended parent and allocates nothing.
struct ChildPlan {
  const SpawnOptions* o;
  int (*processHook)(void*);
  void* processHookArg;
  const char* path;
  char** argv;
  char** shellArgv;
  char** envp;
  const char* dir;
  int stdio[3];
  int reportFd;
  const gid_t* groups;
  size_t groupCount;
  int maxFd;
  struct sigaction dfl;
  sigset_t none;
};

// The child side is not instrumented: it runs on a stack of its own while the parent's
// thread is suspended, and only makes system calls.
#define MORVEX_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] MORVEX_CHILD_SIDE void Report(int fd, int step, int err) {
  int msg[2] = {step, err};
  ssize_t ignored = ::write(fd, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

MORVEX_CHILD_SIDE int ChildMain(void* arg) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
  const SpawnOptions& o = *p.o;
  const int reportFd = p.reportFd;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &p.dfl, nullptr);
  if (o.session) {
    if (::setsid() < 0) Report(reportFd, kSession, errno);
    if (o.controllingTerminal >= 0 && ::ioctl(o.controllingTerminal, TIOCSCTTY, 0) != 0) {
      Report(reportFd, kTerminal, errno);
    }
  } else if (o.processGroup && ::setpgid(0, 0) != 0) {
    Report(reportFd, kGroup, errno);
  }
  if (o.processGroup && o.foregroundTerminal >= 0) {
    // Every signal, SIGTTOU included, stays blocked here until just before exec.
    if (::tcsetpgrp(o.foregroundTerminal, ::getpid()) != 0) Report(reportFd, kForeground, errno);
  }
  if (p.processHook != nullptr) {
    if (int err = p.processHook(p.processHookArg); err != 0) Report(reportFd, kHook, err);
  }
  if (o.childHook != nullptr) {
    if (int err = o.childHook(o.childHookArg); err != 0) Report(reportFd, kHook, err);
  }
  // Move the three descriptors out of the way first so none clobbers another.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = p.stdio[i] < 0 ? -1 : ::fcntl(p.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (p.stdio[i] >= 0 && moved[i] < 0) Report(reportFd, kDup, errno);
  }
  for (int i = 0; i < 3; ++i) {
    int r = moved[i] < 0 ? ::fcntl(i, F_SETFD, 0) : ::dup2(moved[i], i);
    if (r < 0 && moved[i] >= 0) Report(reportFd, kDup, errno);
  }
  // Descriptors another part of the process left inheritable stay out of the program.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < p.maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (o.credentials) {
    const Credentials& c = *o.credentials;
    if (::syscall(kSetGroups, p.groupCount, p.groups) != 0) Report(reportFd, kGroups, errno);
    if (::syscall(kSetResGid, c.gid, c.gid, c.gid) != 0) Report(reportFd, kGid, errno);
    if (::syscall(kSetResUid, c.uid, c.uid, c.uid) != 0) Report(reportFd, kUid, errno);
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) Report(reportFd, kChdir, errno);
  ::sigprocmask(SIG_SETMASK, &p.none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  if (errno == ENOEXEC && o.shellOnNoExec) ::execve("/bin/sh", p.shellArgv, p.envp);
  Report(reportFd, kExec, errno);
}

// The child's stack: enough for the system call wrappers (and a sanitizer's).
constexpr size_t kChildStack = 256 * 1024;

// A descriptor above 2, so that putting the child's 0, 1 and 2 in place never hits it.
Result<void> MoveAbove2(UniqueFd& fd) {
  if (fd.Get() > 2) return {};
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(Error::FromErrno("fcntl"));
  fd.Reset(moved);
  return {};
}

// Pointers into strings that outlive the child's exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct ProcessHook {
  std::mutex mu;
  int (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

ProcessHook& processHook() {
  static ProcessHook hook;
  return hook;
}

}  // namespace

void SetProcessChildHook(int (*hook)(void* arg), void* arg) {
  ProcessHook& h = processHook();
  std::lock_guard lock(h.mu);
  h.fn = hook;
  h.arg = arg;
}

Result<void> SetForegroundGroup(int fd, pid_t pgrp) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  int r = ::tcsetpgrp(fd, pgrp);
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) return Fail(Error::FromErrno(err, "tcsetpgrp"));
  return {};
}

const Error& ErrProcessDone() {
  static const Error kErr("os: process already finished");
  return kErr;
}

struct Process::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  mutable std::mutex mu;  // reaping against signalling from other threads
  bool reaped = false;
  int status = 0;

  // Under mu.
  bool ReapLocked(int flags) {
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;
      status = r == pid ? st : 0;
    }
    return reaped;
  }

  ~State() {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(pid, SIGKILL);
    ReapLocked(0);
  }
};

pid_t Process::Pid() const { return state_->pid; }
int Process::PidFd() const { return state_->pidfd.Get(); }

Result<void> Process::Signal(int sig, bool group) const {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail(ErrProcessDone());
  if (::kill(group ? -state_->pid : state_->pid, sig) != 0) {
    return Fail(Error::FromErrno(errno, "kill"));
  }
  return {};
}

std::optional<int> Process::TryWait() const {
  std::lock_guard lock(state_->mu);
  if (!state_->ReapLocked(WNOHANG)) return std::nullopt;
  return state_->status;
}

int Process::Wait() const {
  State& s = *state_;
  while (true) {
    {
      std::lock_guard lock(s.mu);
      if (s.ReapLocked(WNOHANG)) return s.status;
    }
    // Wait for the end without reaping, so that a concurrent Signal never meets a pid
    // that was already given back to the system.
    if (s.pidfd) {
      pollfd p{s.pidfd.Get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    } else {
      siginfo_t info;
      if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 &&
          errno != EINTR) {
        std::lock_guard lock(s.mu);
        s.ReapLocked(0);
      }
    }
  }
}

Result<Process> Spawn(const SpawnOptions& o) {
  // Everything the child needs is made here, before the clone.
  std::vector<std::string> args = o.argv.empty() ? std::vector<std::string>{o.path} : o.argv;
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> shellArgs = {"/bin/sh", o.path};
  shellArgs.insert(shellArgs.end(), args.begin() + 1, args.end());
  std::vector<char*> shellArgv = Pointers(shellArgs);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (o.env) {
    envCopy = *o.env;
    envp = Pointers(envCopy);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
  }
  ChildPlan plan{};
  plan.o = &o;
  {
    ProcessHook& h = processHook();
    std::lock_guard lock(h.mu);
    plan.processHook = h.fn;
    plan.processHookArg = h.arg;
  }
  plan.path = o.path.c_str();
  plan.argv = argv.data();
  plan.shellArgv = shellArgv.data();
  plan.envp = envp.data();
  plan.dir = o.dir.empty() ? nullptr : o.dir.c_str();

  UniqueFd devNull;
  for (const auto& s : o.stdio) {
    if (s.kind != SpawnFd::kNull || devNull) continue;
    devNull.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return Fail(Error::FromErrno("open /dev/null"));
    if (auto r = MoveAbove2(devNull); !r) return Fail(r.error());
  }
  for (int i = 0; i < 3; ++i) {
    switch (o.stdio[i].kind) {
      case SpawnFd::kNull:
        plan.stdio[i] = devNull.Get();
        break;
      case SpawnFd::kInherit:
        plan.stdio[i] = -1;
        break;
      case SpawnFd::kFd:
        plan.stdio[i] = o.stdio[i].fd;
        break;
    }
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
  UniqueFd reportRead(p[0]), reportWrite(p[1]);
  if (auto r = MoveAbove2(reportWrite); !r) return Fail(r.error());
  plan.reportFd = reportWrite.Get();
  plan.groups = o.credentials ? o.credentials->groups.data() : nullptr;
  plan.groupCount = o.credentials ? o.credentials->groups.size() : 0;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  plan.maxFd = nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur > 1 << 20
                   ? 1 << 20
                   : static_cast<int>(nofile.rlim_cur);
  plan.dfl.sa_handler = SIG_DFL;
  sigemptyset(&plan.none);
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(Error::FromErrno("fork/exec " + o.path));
  sigset_t all, old;
  sigfillset(&all);

  // No handler of this process may run in the child: signals stay blocked until the
  // child has reset every disposition. The child shares this memory and this thread
  // waits until it has called exec or exited (no page tables are copied).
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return Fail(Error::FromErrno(forkErr, "fork/exec " + o.path));
  reportWrite.Reset();

  // The child has exec'd (its group or session made) or failed: the pipe is closed, or
  // carries the failed step and its errno.
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(reportRead.Get(), msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof msg)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (msg[0] == kChdir) return Fail(Error::FromErrno(msg[1], "chdir " + o.dir));
    return Fail(Error::FromErrno(msg[1], std::string(StepName(msg[0])) + " " + o.path));
  }
  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  state->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return Process(std::move(state));
}

}  // namespace morvex::base
