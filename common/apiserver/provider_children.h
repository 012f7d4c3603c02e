// The provider programs running now, so that the agent can end them when it stops: a
// program that never ends must not outlive the agent, nor hold up its exit.
#pragma once

#include <sys/types.h>

namespace morvex::apiserver {

// Ends every provider program running now with its process group (SIGKILL); a program
// started later is ended as soon as it is registered. Called when the agent stops.
void KillProviderChildren();

namespace internal {

// Registers a child that leads a process group of its own; false (the group already
// killed) once KillProviderChildren has run.
bool AddProviderChild(pid_t pid);
// waitpid for a registered child. The child is forgotten before it is reaped, so its
// process id, free again after the reaping, is never killed as a provider's.
pid_t WaitProviderChild(pid_t pid, int* status, int options);
// Tests only: programs may run again after KillProviderChildren.
void ResetProviderChildrenForTest();

}  // namespace internal
}  // namespace morvex::apiserver
