// The command line of vyq-plugin-manager: its twenty options, the root command, the choice
// of the one operation a run performs, and the program's start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace morvex::pluginmanager {

// The options in the order they are added (help texts in English only).
const std::vector<std::shared_ptr<cli::Flag>>& AddFlags();
const std::vector<std::shared_ptr<cli::Flag>>& AddPlatformSpecificFlags();

// The root command "vyq-plugin-manager" with every option; unknown long options are
// collected and ignored.
cli::Command& rootCmd();

// The root command's run: creates the PluginManager, reads the options, performs the first
// operation that applies and turns its outcome into the exit status (a non-zero code ends
// the process at once).
base::Result<void> execute(cli::Context& ctx, const std::vector<std::string>& args);

// The program: start-up, then the root command on the arguments after the program name.
int Main(int argc, char** argv);

}  // namespace morvex::pluginmanager
