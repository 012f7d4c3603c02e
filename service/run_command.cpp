#include "service/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/fd.h"

extern char** environ;

namespace morvex::service {
namespace {

base::Error Failed(const std::string& command, std::string_view what, const base::Error& cause) {
  return base::Error(fmt::format("{} {}: {}", Quote(command), what, cause.Message()), cause);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool ReadInto(int fd, std::string* out, int* err) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      if (out != nullptr) out->append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
}

}  // namespace

std::string Quote(const std::string& command) {
  std::string out = "\"";
  for (unsigned char c : command) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> LookPath(const std::string& name) {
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
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return base::Fail(base::Errorf("exec: {}: executable file not found in $PATH", Quote(name)));
}

CommandResult runCommand(const std::string& command, bool readStdout,
                         const std::vector<std::string>& args) {
  CommandResult result;
  auto resolved = LookPath(command);
  if (!resolved) {
    result.error = Failed(command, "failed", resolved.error());
    return result;
  }

  // Everything the child needs is made before the fork.
  std::vector<std::string> argvStore;
  argvStore.push_back(command);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  base::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) {
    result.error = Failed(command, "failed", base::Error::FromErrno("open /dev/null"));
    return result;
  }
  int outPipe[2] = {-1, -1};
  if (readStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = Failed(command, "failed to connect stdout pipe", base::Error::FromErrno("pipe"));
    return result;
  }
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.error = Failed(command, "failed to connect stderr pipe", base::Error::FromErrno("pipe"));
    return result;
  }
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    result.error = Failed(command, "failed", base::Error::FromErrno("pipe"));
    return result;
  }
  base::UniqueFd execRead(execPipe[0]), execWrite(execPipe[1]);

  const char* file = resolved->c_str();
  int stdinFd = devNull.Get();
  int stdoutFd = readStdout ? outWrite.Get() : devNull.Get();
  int stderrFd = errWrite.Get();
  int reportFd = execWrite.Get();

  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = Failed(command, "failed", base::Error::FromErrno("fork"));
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(stderrFd, 2) < 0) {
      int e = errno;
      (void)!::write(reportFd, &e, sizeof(e));
      ::_exit(127);
    }
    ::execve(file, argv.data(), environ);
    int e = errno;
    (void)!::write(reportFd, &e, sizeof(e));
    ::_exit(127);
  }

  outWrite.Reset();
  errWrite.Reset();
  execWrite.Reset();
  devNull.Reset();

  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(execRead.Get(), &execErr, sizeof(execErr));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(execErr))) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.error =
        Failed(command, "failed", base::Error::FromErrno(execErr, "fork/exec " + *resolved));
    return result;
  }

  // Read standard output (when kept) and standard error until both are closed.
  std::string output;
  int readErr = 0;
  bool outOpen = readStdout, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2];
    int n = 0;
    int outIdx = -1, errIdx = -1;
    if (outOpen) {
      fds[n] = {outRead.Get(), POLLIN, 0};
      outIdx = n++;
    }
    if (errOpen) {
      fds[n] = {errRead.Get(), POLLIN, 0};
      errIdx = n++;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      readErr = errno;
      break;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      int e = 0;
      if (!ReadInto(outRead.Get(), &output, &e)) {
        outOpen = false;
        if (e != 0) readErr = e;
      }
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      int e = 0;
      if (!ReadInto(errRead.Get(), nullptr, &e)) errOpen = false;
    }
  }
  outRead.Reset();
  errRead.Reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (readErr != 0) {
    result.error = Failed(command, "failed while attempting to read stdout",
                          base::Error::FromErrno(readErr, "read"));
    return result;
  }
  result.output = std::move(output);
  if (waited < 0) {
    result.error = Failed(command, "failed", base::Error::FromErrno("wait"));
    return result;
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) {
      result.exitStatus = code;
      result.error = base::Error::WithDetail(fmt::format("exit status {}", code),
                                             std::make_shared<ExitStatusDetail>(code));
    }
    return result;
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = ::sigdescr_np(sig);
    std::string name = descr != nullptr ? descr : fmt::format("signal {}", sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    result.exitStatus = -1;
    result.error =
        base::Error::WithDetail("signal: " + name, std::make_shared<ExitStatusDetail>(-1));
  }
  return result;
}

}  // namespace morvex::service
