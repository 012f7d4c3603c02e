// Package server (crypt service): the agent's protos.PellonAgent service on the local IPC
// bus, which puts the key store behind nine calls. Every failure is a reply status, never a
// failed call, and every call writes one audit line that holds no secret. Depends on base,
// common/log and the bus's server; gRPC stays in the .cpp.
#pragma once

#include <memory>

#include "interprocess/cryptdata/server/keystore.h"
#include "interprocess/messagebus/server/server.h"

namespace morvex::cryptdata::server {

// Adds the service protos.PellonAgent over store to the server being built.
void RegisterPellonAgentServer(messagebus::server::Registry& registry,
                               std::shared_ptr<KeyStore> store);

}  // namespace morvex::cryptdata::server
