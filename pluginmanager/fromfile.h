// "--exec --file": runs a plug-in from a package file on the local disk, installing it into
// the plug-in directory and the database first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "pluginmanager/options.h"

namespace morvex::pluginmanager {

// Reads the package's manifest, checks it against this machine, installs the package as a
// "local" plug-in unless that version is installed, runs its entry point with params and
// reports the result. The exit code and the error, as the other operations.
std::pair<int, std::optional<base::Error>> executePluginFromFile(const std::string& packagePath,
                                                                 int64_t fetchTimeoutSeconds,
                                                                 const ExecuteParams& params);

}  // namespace morvex::pluginmanager
