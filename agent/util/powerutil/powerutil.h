// Package powerutil: powers the machine off or reboots it through the system's shutdown
// program, for the hypervisor's guest-shutdown command and for task scripts that ask for it
// by their exit code. Depends on common/util/core, common/metrics and common/log.
#pragma once

namespace morvex::powerutil {

// Returns at once; 100 ms later, on a thread of its own, runs "shutdown -r now" (reboot) or
// "shutdown -h now" through "sh" "-c". A failure is told by the "agent.shutdown.failed"
// metrics event, with the mode, the error and the command's output; one of the thread's
// start is also logged.
void Shutdown(bool reboot);

}  // namespace morvex::powerutil
