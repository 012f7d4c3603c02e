#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace morvex::agent {

// "list-containers": runs the container commander plug-in with the user's arguments,
// which reach it untouched (flag parsing is off).
cli::Command& listContainersCmd();

base::Result<void> runListContainersCmd(cli::Context& ctx, const std::vector<std::string>& args);

}  // namespace morvex::agent
