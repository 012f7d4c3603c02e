// The plug-in manager's operations besides execution: the status scan that the agent reads,
// the list table, the removal of an installed plug-in and the verification of a package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "pluginmanager/options.h"

namespace morvex::pluginmanager {

using Outcome = std::pair<int, std::optional<base::Error>>;

// Runs every installed persistent plug-in with "--status", one after another in record order,
// and prints their states as one JSON array and an empty line: nothing else reaches standard
// output or standard error. Exit code 0 unless the database cannot be read (241).
Outcome showPluginStatus();

// Prints the table of the installed plug-ins (local) or of the server's offer for this name
// (all names when empty).
Outcome listPlugins(const std::string& pluginName, bool local);
// The table: six columns, each cell padded with blanks to its column's widest cell (in
// characters) plus two, records marked removed left out, then an empty line.
std::string printPluginInfo(const std::vector<vyqpluginmanager::PluginInfo>& plugins);

// Stops, uninstalls and deletes an installed plug-in under its exclusive lock, marks its
// record removed and tells the server.
Outcome removePlugin(const std::string& pluginName);
// The first record of the name that is not marked removed (key -1 and no record when none).
base::Result<vyqpluginmanager::KeyedPlugin> getInstalledPluginNotRemovedByName(
    const std::string& name);

// Fetches a package into the scratch directory PLUGINDIR/"verify_plugin_test", checks it
// against this machine and runs it there; records, reports and locks nothing.
Outcome verifyPlugin(const VerifyFetchOptions& fetch, const ExecuteParams& params);
// Copies the local file a "file" URL names (file:///dir/pkg.zip; the host is not looked at)
// into filePath, created 0600 when missing; a file that is missing or not a regular file is
// an error, and so is another scheme. The context's end stops the copy.
base::Result<void> FileProtocolDownload(const base::Context& ctx, const std::string& url,
                                        const std::string& filePath);

// Where an installed record's program lives: PLUGINDIR/name/version and the entry point
// below it. A name or version that is not one path component, or an entry point that leads
// out of the version directory, is an error (such a record is never run).
struct InstalledPaths {
  std::string versionDir;
  std::string entryPoint;
};
base::Result<InstalledPaths> installedPaths(const vyqpluginmanager::PluginInfo& plugin);

}  // namespace morvex::pluginmanager
