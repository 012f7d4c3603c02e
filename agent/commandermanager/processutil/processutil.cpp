#include "agent/commandermanager/processutil/processutil.h"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace morvex::processutil {

void PidWait(pid_t pid, std::chrono::milliseconds interval) {
  while (_pidAlive(pid)) std::this_thread::sleep_for(interval);
}

bool _pidAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

base::Result<void> _restartServer(pid_t pid) {
  if (pid <= 1) return base::Fail(base::Error::FromErrno(ESRCH, "kill"));
  if (::kill(pid, SIGUSR1) != 0) return base::Fail(base::Error::FromErrno(errno, "kill"));
  return {};
}

}  // namespace morvex::processutil
