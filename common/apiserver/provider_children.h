// The provider programs running now, so that the agent can end them when it stops: a
// program that never ends must not outlive the agent, nor hold up its exit.
#pragma once

#include "base/spawn.h"

namespace morvex::apiserver {

// Ends every provider program running now with its process group (SIGKILL); a program
// started later is ended as soon as it is registered. Called when the agent stops.
void KillProviderChildren();

namespace internal {

// Registers a child that leads a process group of its own; false (the group already
// killed) once KillProviderChildren has run. A child that was reaped is never signalled
// (base::Process refuses), so a process id used again is safe.
bool AddProviderChild(const base::Process& child);
// Forgets a child once its run is over.
void RemoveProviderChild(const base::Process& child);
// Tests only: programs may run again after KillProviderChildren.
void ResetProviderChildrenForTest();

}  // namespace internal
}  // namespace morvex::apiserver
