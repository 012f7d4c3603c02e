#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace morvex::agent {

// The flags of data-encryption, in the order they are added to its flag set.
const std::vector<std::shared_ptr<cli::Flag>>& dataEncryptionFlags();
// "data-encryption": the command-line client of the running agent's key store. Built on
// first use (its sample names the running executable).
cli::Command& dataEncryptionCmd();

base::Result<void> runDataEncryptionCmd(cli::Context& ctx, const std::vector<std::string>& args);

}  // namespace morvex::agent
