// Package daemon: the agent's daemon mode (start itself again detached and end) and the
// control of the guard daemon's systemd unit, the callback of the configuration item
// "pellonDaemon.active". Depends on base, common/log, common/flagging (the value type),
// executil and systemdutil.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "common/flagging/value.h"
#include "common/log/log.h"

namespace morvex::daemon {

// The guard daemon's unit.
inline constexpr const char* kPellonDaemonUnit = "PellonDaemon.service";

// Starts this process's own executable again (never a program of that name found on PATH),
// without arguments, with standard input, output and error on the null device, in a new
// process group of its own, and ends this process with status 0. Returns only when the
// child could not be started, with that error.
base::Error Daemonize();

// The callback of "pellonDaemon.active": when systemd runs this machine and the value is a
// switch, starts (true) or stops (false) the guard daemon's unit over D-Bus, within one
// second for the call, and logs the outcome; every failure is only logged. Does nothing
// otherwise.
void OperatePellonDaemon(const log::FieldLogger& logger, flagging::PlainValue value);

namespace internal {
// Test seam: whether systemd runs this machine (an empty function restores
// systemdutil::IsRunningSystemd).
void SetIsRunningSystemdForTest(std::function<bool()> probe);
}  // namespace internal

}  // namespace morvex::daemon
