// The install of a plug-in package file from the local disk: its files go into the plug-in
// directory, its record into the installed-plug-in database as a "local" plug-in.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/plugin_info.h"

namespace morvex::pluginmanager {

// Installs the package at packagePath, whose manifest is config, into
// PLUGINDIR/<name>/<version> and records it: the first record of the name (a removed one is
// deleted first) is overwritten and keeps its pluginId, pre-installed mark and, when the
// manifest's timeout is no number, its timeout; without one a record "local_<name>_<version>"
// is added. A timeout above 0 (seconds) bounds the extraction. The manifest's name and version
// must each be one path component (the caller checks them). A failure is an ExitingError (236
// to 244); files written stay.
base::Result<vyqpluginmanager::Fetched> installFromFile(
    const std::string& packagePath, const vyqpluginmanager::pluginConfig& config,
    int64_t timeoutSeconds);

}  // namespace morvex::pluginmanager
