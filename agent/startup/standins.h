// Stand-ins for the subsystems the start-up needs before they are built. Each logs what the
// real one would do and is replaced by the real subsystem in DefaultSubsystems(), one line
// each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/startup/subsystems.h"

namespace morvex::startup {

// Server discovery through the default provider lists, the process-wide server host, the
// fingerprint migration and the special-region check.
std::shared_ptr<ServerAccess> NewServerAccess();
// The agent's metrics events (common/metrics).
std::shared_ptr<Events> NewEvents();
// The client reports' crash handlers (common/clientreport) and the notification channels
// (agent/channel) with the heart-beat members of rest.
std::shared_ptr<Channels> NewChannels(std::shared_ptr<Channels> rest);
// The local IPC server on the central endpoint (interprocess/).
std::shared_ptr<LocalIpc> NewLocalIpc();

namespace standin {

// Logging stand-ins: every operation logs one line and succeeds.
// The crash handler logs that no client report is sent, then writes the fatal line
// "panic: <failure>\n\n<stack>" (status 1); the ignoring one writes "panic ignored: ...".
std::shared_ptr<Channels> NewChannels();
std::shared_ptr<Commanders> NewCommanders();
std::shared_ptr<SelfUpdate> NewSelfUpdate();

}  // namespace standin
}  // namespace morvex::startup
