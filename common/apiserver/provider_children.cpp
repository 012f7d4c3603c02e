#include "common/apiserver/provider_children.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace morvex::apiserver {
namespace {

struct Children {
  std::mutex mu;
  std::map<pid_t, base::Process> running;
  bool stopped = false;
};

Children& TheChildren() {
  static auto* c = new Children;  // never destroyed: usable until the process ends
  return *c;
}

void KillGroup(const base::Process& child) {
  (void)child.Signal(SIGKILL, true);
  (void)child.Signal(SIGKILL);
}

}  // namespace

void KillProviderChildren() {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.stopped = true;
  for (const auto& [pid, child] : c.running) KillGroup(child);
}

namespace internal {

bool AddProviderChild(const base::Process& child) {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.running.insert_or_assign(child.Pid(), child);
  if (c.stopped) KillGroup(child);
  return !c.stopped;
}

void RemoveProviderChild(const base::Process& child) {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.running.erase(child.Pid());
}

void ResetProviderChildrenForTest() {
  Children& c = TheChildren();
  std::lock_guard lock(c.mu);
  c.stopped = false;
}

}  // namespace internal
}  // namespace morvex::apiserver
