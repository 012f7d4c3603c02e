// Package install: the agent's service definition (the Config with which the root command
// line creates the service) and the service actions of the root command line. Depends on
// base and service; nothing else of the agent.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "service/service.h"

namespace morvex::install {

// The agent's unit template, given as "SystemdScript".
std::string_view AgentSystemdScript();
// The agent's init script template, given as "SysvScript".
std::string_view AgentSysvScript();

// The agent's service definition. `systemdLinux` is the answer of the shell probe for
// systemd: "morvex" with the unit template, or "morvex-service" with the init script.
service::Config ServiceConfig(bool systemdLinux);

// Runs one service action of the root command line: "stop", "remove", "install", "start",
// or "run" (run as the service until SIGTERM or SIGINT). Builds the service definition from
// `systemdLinux`, creates the service for `program`, performs the action and on success
// writes "<action> pellon ok" to `out` (nothing for "run"). Errors: "new service error ...",
// "stop pellon failed: ...", "uninstall pellon failed: ...", "install pellon failed: ...",
// "start pellon failed: ...", or the error of Run itself.
base::Result<void> RunServiceAction(std::string_view action, service::Interface& program,
                                    bool systemdLinux, std::ostream& out);

}  // namespace morvex::install
