#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace morvex::agent {

// The flags of the configure subcommands: runtime (get and set share the one object),
// cross-version and item (set).
const std::shared_ptr<cli::Flag>& runtimeFlag();
const std::shared_ptr<cli::Flag>& crossVersionFlag();
const std::shared_ptr<cli::Flag>& itemFlag();

// The samples of get and set, naming the running executable.
const std::string& getConfigSample();
const std::string& setConfigSample();

// "configure", a group holding get, set and reload; built on first use.
cli::Command& configureSubCmd();
cli::Command& getConfigSubSubCmd();
cli::Command& setConfigSubSubCmd();
cli::Command& reloadConfigSubSubCmd();

base::Result<void> getConfig(cli::Context& ctx, const std::vector<std::string>& args);
base::Result<void> setConfig(cli::Context& ctx, const std::vector<std::string>& args);
base::Result<void> reloadConfig(cli::Context& ctx, const std::vector<std::string>& args);

}  // namespace morvex::agent
