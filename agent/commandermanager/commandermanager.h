// Package commandermanager: the agent's commander plug-ins. One Commander per installed
// commander, started on demand or attached to when it still runs from an earlier start,
// its handshake completed through the PellonAgent service's registration, its exit noticed,
// and updates the server announces applied before its next start. The package processutil
// watches and signals processes by pid. Depends on base, common (log, pathutil, the plug-in
// library), agent/pluginmanager, agent/taskengine/taskerrors and the commander protocol of
// interprocess/; never on the task engine itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/commandermanager/commander.h"
#include "base/error.h"
#include "common/vyqpluginmanager/plugin_info.h"

namespace morvex::commandermanager {

// A commander and, with it or alone, the error of getting it.
struct CommanderResult {
  std::shared_ptr<Commander> commander;
  std::optional<base::Error> error;
};

// The temporary directory T: $TMPDIR, or "/tmp" where it is empty.
std::string TempDir();

// The settings of an installed commander record, with D the shared plug-in directory.
// Refused (the error says why) when the name or version is not one path component, the
// executable would lie outside D/name/version, or the pid file or the endpoint (unless it
// is an "npipe" one) would lie outside T.
base::Result<CommanderConfig> NewCommanderConfig(const vyqpluginmanager::PluginInfo& record,
                                                 const std::string& pluginDir,
                                                 const std::string& tempDir);

// Creates the registry (empty tables; the registration lookup of the PellonAgent service
// installed), sets the plug-in library's directory (a failure is logged as
// "InitCommanderManager: get PLUGINDIR failed." and ends it here), loads the installed
// commanders (all, or the named one) and installs the plug-in update handler.
void InitCommanderManager(const std::string& name);

// (Re)creates the Commanders of the installed records (all, or the named one); "not found"
// when a name is given and nothing of it was loaded.
base::Result<void> loadCommanderFromLocal(const std::string& name);
// Installs that version of the commander (empty: the newest) from the server, within 30 s.
base::Result<void> installCommanderFromOnline(const std::string& name, const std::string& version);

// A running commander: updated, loaded, installed and started as needed. The commander may
// come with the error of its last start. Other errors are
// "CommanderNotFound.LoadCommanderFailed: <what was tried>".
CommanderResult getCommanderRunning(const std::string& name);
// A loaded commander, never started; installed and loaded first when unknown.
CommanderResult getCommander(const std::string& name);
// The commander whose pending handshake token is token; takes no manager lock.
base::Result<std::shared_ptr<Commander>> getCommanderWhenHandshake(const std::string& name,
                                                                   const std::string& token);
// Records version to be installed before the next start; false when no such commander is
// loaded, true (nothing recorded) when it is that version already.
bool markUpdate(const std::string& name, const std::string& version);

}  // namespace morvex::commandermanager
