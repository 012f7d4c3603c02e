#include "common/apiserver/provider_children.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace morvex::apiserver {
namespace {

struct Children {
  std::mutex mu;
  std::set<pid_t> running;
  bool stopped = false;
};

Children& TheChildren() {
  static auto* c = new Children;  // never destroyed: usable until the process ends
  return *c;
}

void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

void KillProviderChildren() {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.stopped = true;
  for (pid_t pid : c.running) KillGroup(pid);
}

namespace internal {

bool AddProviderChild(pid_t pid) {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.running.insert(pid);
  if (c.stopped) KillGroup(pid);
  return !c.stopped;
}

void ResetProviderChildrenForTest() {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.stopped = false;
}

pid_t WaitProviderChild(pid_t pid, int* status, int options) {
  // Look without reaping; once the child has ended, forget it, then reap it.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOWAIT | ((options & WNOHANG) != 0 ? WNOHANG : 0));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (info.si_pid == 0) return 0;  // still running (WNOHANG)
  {
    Children& c = TheChildren();
    std::lock_guard lock(c.mu);
    c.running.erase(pid);
  }
  pid_t done;
  do {
    done = ::waitpid(pid, status, 0);
  } while (done < 0 && errno == EINTR);
  return done;
}

}  // namespace internal
}  // namespace morvex::apiserver
