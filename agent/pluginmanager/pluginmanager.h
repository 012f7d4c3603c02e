// Package pluginmanager: the agent's plug-in queries: which plug-in of a name is installed
// (in the plug-in database or the pre-installed one), which package of it the server
// offers, and the install of a server package. Built on common/vyqpluginmanager; depends on
// nothing else of the agent.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "common/vyqpluginmanager/vyqpluginmanager.h"

namespace morvex::pluginmanager {

using vyqpluginmanager::PluginInfo;

// "not found".
const base::Error& ErrNotFound();

// The first installed record of the name that is not removed and, where a type is given,
// has that type; ErrNotFound otherwise. Read errors are returned as they are.
base::Result<PluginInfo> QueryPluginFromLocal(const std::string& name, const std::string& type);
// The same on the pre-installed database.
base::Result<PluginInfo> QueryPluginFromLocalPreInstalled(const std::string& name,
                                                          const std::string& type);
// Empty type: every record of the plug-in database, removed ones included; else the records
// of that type that are not removed, in key order.
base::Result<std::vector<PluginInfo>> LoadAllPluginFromLocal(const std::string& type);

// The best package the server offers for the name on this machine's architecture: of those
// of the type (when given), the first of the version (when given), else the first of the
// highest version.
base::Result<PluginInfo> QueryPluginFromOnline(const std::string& name, const std::string& type,
                                               const std::string& version);

// Installs the server's package for the record (which takes what the package says), limited
// to seconds when above zero. A failure carries its exit code (vyqpluginmanager::ExitCode).
base::Result<void> InstallPluginFromOnline(PluginInfo& plugin, int seconds);

}  // namespace morvex::pluginmanager
