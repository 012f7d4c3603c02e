#include "testing/dbus/bus_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace morvex::dbus {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// The daemon's executable from the absolute entries of PATH (relative entries are never
// searched), else its usual place.
std::string FindDaemon() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/dbus-daemon";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "/usr/bin/dbus-daemon";
}

}  // namespace

BusDaemon::BusDaemon(std::string socketPath)
    : socketPath_(std::move(socketPath)), address_("unix:path=" + socketPath_) {}

BusDaemon::~BusDaemon() { Stop(); }

base::Result<std::unique_ptr<BusDaemon>> BusDaemon::Start(const std::string& dir) {
  std::unique_ptr<BusDaemon> daemon(new BusDaemon(dir + "/bus"));
  if (auto r = daemon->Launch(); !r) return base::Fail(r.error());
  return daemon;
}

base::Result<void> BusDaemon::Restart() {
  Stop();
  return Launch();
}

base::Result<void> BusDaemon::Launch() {
  ::unlink(socketPath_.c_str());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  base::UniqueFd readEnd(pipeFds[0]);
  base::UniqueFd writeEnd(pipeFds[1]);

  // Everything the child needs is computed before fork.
  std::string program = FindDaemon();
  std::string addressArg = "--address=" + address_;
  std::string logPath = socketPath_ + ".log";
  std::vector<const char*> argv = {program.c_str(),    "--session",       "--nofork", "--nopidfile",
                                   addressArg.c_str(), "--print-address", nullptr};
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno("fork"));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(writeEnd.Get(), 1);
    // The daemon's complaints go to a log beside its socket, not into the test's output.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) ::dup2(log, 2);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  writeEnd.Reset();

  // The daemon prints its address once it listens.
  std::string printed;
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (printed.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Stop();
      return base::Fail(base::Errorf("dbus-daemon did not start within {} s", kStartLimit.count()));
    }
    pollfd pfd{readEnd.Get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = base::Error::FromErrno("poll");
      Stop();
      return base::Fail(err);
    }
    if (n == 0) continue;
    char buf[512];
    ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      Stop();
      return base::Fail(
          base::Errorf("dbus-daemon ({}) ended before printing its address", program));
    }
    printed.append(buf, static_cast<std::size_t>(got));
  }
  return {};
}

void BusDaemon::Stop() {
  if (pid_ <= 0) return;
  // The group holds the daemon and any program it started for activation.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  ::unlink(socketPath_.c_str());
}

}  // namespace morvex::dbus
