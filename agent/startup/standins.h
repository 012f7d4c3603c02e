// Stand-ins for the subsystems the start-up needs before they are built. Each logs what the
// real one would do; the server access and the metrics events do just enough real work for
// the agent to find its server and report its start and stop. Each is replaced by the real
// subsystem in DefaultSubsystems(), one line each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/startup/subsystems.h"

namespace morvex::startup::standin {

// Server discovery from the environment only: installs provider lists whose one provider
// reads MORVEX_PELLON_SERVER_HOST (the domain) and MORVEX_PELLON_CERT_PATH (a PEM file of
// root certificates to trust besides the system's); the host is kept once found. The
// special-region check and the fingerprint migration only log.
std::shared_ptr<ServerAccess> NewServerAccess();

// Metrics events posted as JSON to "https://" + host + "/tarsk/api/metrics" through the
// shared transport (5 s), without rate limit; the outcome is logged.
std::shared_ptr<Events> NewEvents(std::shared_ptr<ServerAccess> server);
// The event's JSON text: "eventId", "category", "subCategory", "eventLevel", "eventTime"
// (Unix milliseconds), "common" (machine facts as JSON text) and "keywords" (the pairs as
// a JSON object text, or "" for fewer than two texts), in this order.
std::string EventJson(const std::string& eventId, const std::string& category,
                      const std::string& level, const std::vector<std::string>& keywords);

// Logging stand-ins: every operation logs one line and succeeds; the fetch fetches nothing.
std::shared_ptr<TaskEngine> NewTaskEngine();
// The crash handler logs that no client report is sent, then writes the fatal line
// "panic: <failure>\n\n<stack>" (status 1); the ignoring one writes "panic ignored: ...".
std::shared_ptr<Channels> NewChannels();
std::shared_ptr<Commanders> NewCommanders();
std::shared_ptr<LocalIpc> NewLocalIpc();
std::shared_ptr<SelfUpdate> NewSelfUpdate();
std::shared_ptr<StateManager> NewStateManager();

}  // namespace morvex::startup::standin
