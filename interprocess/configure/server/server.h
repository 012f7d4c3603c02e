// Package server (configure protocol): the agent's configure.PellonAgent service, through
// which another process of the agent program reads, changes and reloads the configuration
// items of the running agent, and GetConfLocal, the same read done in the calling process.
// Every failure is a reply status, never a failed call. Depends on base, common/log,
// common/flagging and the bus's server; gRPC stays in the .cpp.
#pragma once

#include "common/log/log.h"
#include "interprocess/configure/configure.h"
#include "interprocess/messagebus/server/server.h"

namespace morvex::configure::server {

// Adds the service configure.PellonAgent (GetConf, SetConf, ReloadConf) to the server being
// built. Each call logs one line at info level on its way out, with the field grpc = the
// call's name.
void RegisterPellonAgentServer(messagebus::server::Registry& registry);

// Every configuration item as text from a fresh read of all sources, sorted by name. Never
// fails.
ConfItemList GetConfLocal(const log::FieldLogger& logger);

}  // namespace morvex::configure::server
