// Package processutil: watching and signalling a process known only by its pid (a commander
// the agent did not start itself). Depends on nothing.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/error.h"

namespace morvex::processutil {

// How often PidWait looks.
inline constexpr std::chrono::seconds kPidPollInterval{1};

// Returns once pid is no longer alive, looking every interval.
void PidWait(pid_t pid, std::chrono::milliseconds interval = kPidPollInterval);

// Whether signal 0 can be sent to pid.
bool _pidAlive(pid_t pid);

// Sends SIGUSR1 to pid: the commanders restart their server on it.
base::Result<void> _restartServer(pid_t pid);

}  // namespace morvex::processutil
