// Package client (configure protocol): the three calls of the running agent's configure
// service, for the agent's configure subcommand. Each opens its own connection to the
// central endpoint (5 s to connect), makes one call under a 60-second deadline and closes
// the connection before it returns. Depends on base, common/log and the bus's client and
// buses; gRPC stays in the .cpp.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "interprocess/configure/configure.h"

namespace morvex::configure::client {

// The running agent's items, from its running values (runtime) or a fresh read of all its
// sources, sorted by name.
base::Result<ConfItemList> GetConf(bool runtime);

// pairs holds name, value, name, value, ... (whole pairs). The agent applies them to its
// running values (runtime; crossVersion is then ignored) or writes them into its version's
// configuration file, or the shared one with crossVersion.
base::Result<void> SetConf(const std::vector<std::string>& pairs, bool runtime, bool crossVersion);

// The agent loads all sources again and runs the change callbacks.
base::Result<void> ReloadConf();

// A failed connection or call is the transport's error ("rpc error: code = ..."); a reply
// with a non-zero status, an error whose text is the reply's errMessage.

}  // namespace morvex::configure::client
