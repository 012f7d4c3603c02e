// "--remove": stops and uninstalls an installed plug-in under its exclusive lock, marks its
// record removed, tells the server and deletes its directory; or finishes such a removal
// that ended after marking the record.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "base/path.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_status.h"
#include "pluginmanager/executor.h"
#include "pluginmanager/inventory.h"
#include "pluginmanager/locks.h"
#include "pluginmanager/pluginmanager.h"

namespace morvex::pluginmanager {
namespace {

namespace vpm = vyqpluginmanager;

Outcome Failed(int code, const std::optional<base::Error>& err, const std::string& tip) {
  auto [exitCode, name] = errProcess("RemovePlugin", code, err, tip);
  return {exitCode, err};
}

// The steps after marking the record: tell the server (a failure is only logged) and
// delete the plug-in's directory.
Outcome ReportAndDelete(const std::string& name, const vpm::PluginInfo& plugin) {
  if (auto reported = ReportPluginStatus(plugin.Name, plugin.Version, std::string(vpm::kRemoved),
                                         plugin.AddSysTag ? "remove" : "")) {
    log::GetLogger().Warnf(
        "Plugin[{}] is removed, but report the removed plugin to server error: {}", name,
        reported->Message());
  }
  const std::string pluginDir = pathutil::Join(vpm::PLUGINDIR(), name);
  if (auto removed = path::RemoveAll(pluginDir); !removed) {
    return Failed(vpm::kRemoveFileErr, removed.error(),
                  fmt::format("Remove plugin directory err, pluginDir[{}], err: {}", pluginDir,
                              removed.error().Message()));
  }
  return {0, std::nullopt};
}

// Everything after the look-up; the caller prints the closing line.
Outcome RemoveFound(const std::string& name, int64_t key, vpm::PluginInfo plugin) {
  // Held until the removal ends: no execution of the plug-in runs meanwhile.
  auto lock = LockPluginExclusive(name);
  if (!lock) {
    return Failed(vpm::kLockingErr, lock.error(),
                  fmt::format("Failed to remove plugin[{}]: {}", name, lock.error().Message()));
  }

  if (plugin.PluginType() == vpm::kPluginTypePersist) {
    auto paths = installedPaths(plugin);
    if (!paths) return Failed(vpm::kPluginFormatErr, paths.error(), paths.error().Message());
    const std::vector<std::string> env = {"PLUGIN_DIR=" + paths->versionDir, "PRE_PLUGIN_DIR="};
    const int timeout = vpm::TimeoutSeconds(plugin.Timeout);
    (void)executePlugin(paths->entryPoint, {"--stop"}, timeout, env, false, {});
    ExecuteResult uninstall =
        executePlugin(paths->entryPoint, {"--uninstall"}, timeout, env, false, {});
    if (uninstall.exitCode != 0 || uninstall.err) return {uninstall.exitCode, uninstall.err};
  }

  // Written back as read (the type keeps its stored form), only marked.
  plugin.IsRemoved = true;
  if (auto updated = vpm::updateInstalledPlugin(key, plugin); !updated) {
    return Failed(vpm::kDumpInstalledPluginsErr, updated.error(),
                  "Update installed_plugins file err: " + updated.error().Message());
  }

  return ReportAndDelete(name, plugin);
}

// What a removal that ended after marking its record left behind (it was killed, or the
// directory could not be deleted): the directory of a name all of whose records are marked
// removed. Finished under the exclusive lock as that removal would have: the server is told
// and the directory deleted. None when nothing is left over.
std::optional<Outcome> FinishRemoval(const std::string& name) {
  const std::string pluginDir = pathutil::Join(vpm::PLUGINDIR(), name);
  struct stat st {};
  if (::lstat(pluginDir.c_str(), &st) != 0) return std::nullopt;
  auto lock = LockPluginExclusive(name);
  if (!lock) {
    return Failed(vpm::kLockingErr, lock.error(),
                  fmt::format("Failed to remove plugin[{}]: {}", name, lock.error().Message()));
  }
  // Looked at under the lock: an execution may have installed the name since.
  auto records = vpm::getInstalledPluginsByName(name);
  if (!records) {
    return Failed(vpm::kLoadInstalledPluginsErr, records.error(),
                  "Load installed_plugins err: " + records.error().Message());
  }
  if (records->empty() || std::any_of(records->begin(), records->end(),
                                      [](const vpm::PluginInfo& p) { return !p.IsRemoved; })) {
    return std::nullopt;
  }
  return ReportAndDelete(name, records->front());
}

}  // namespace

base::Result<vpm::KeyedPlugin> getInstalledPluginNotRemovedByName(const std::string& name) {
  auto db = vpm::loadInstalledPlugins(false);
  if (!db) return base::Fail(db.error());
  auto found = db->FindOneWithPredicate(
      [&](const vpm::PluginInfo& p) { return p.Name == name && !p.IsRemoved; });
  (void)db->Close();
  return found;
}

Outcome removePlugin(const std::string& pluginName) {
  Outcome outcome;
  // The name becomes a directory to delete and a lock file's name: "" or ".." would reach
  // the plug-in directory itself or the installation.
  if (!vpm::IsOnePathComponent(pluginName)) {
    outcome = Failed(vpm::kPackageNotFound, std::nullopt,
                     "plugin not exist " + pluginName + ": the name must be one path component");
    outcome.second = base::Error("Plugin " + pluginName + " not found in installed_plugins");
  } else {
    auto found = getInstalledPluginNotRemovedByName(pluginName);
    if (!found) {
      return Failed(vpm::kLoadInstalledPluginsErr, found.error(),
                    "Load installed_plugins err: " + found.error().Message());
    }
    if (found->plugin) {
      outcome = RemoveFound(pluginName, found->key, std::move(*found->plugin));
    } else if (auto finished = FinishRemoval(pluginName)) {
      outcome = std::move(*finished);
    } else {
      outcome = Failed(vpm::kPackageNotFound, std::nullopt, "plugin not exist " + pluginName);
      outcome.second = base::Error("Plugin " + pluginName + " not found in installed_plugins");
    }
  }
  if (outcome.first != 0 || outcome.second) {
    std::cout << fmt::format("RemovePlugin error, plugin[{}], err: {}\n", pluginName,
                             outcome.second ? outcome.second->Message() : "<nil>");
  } else {
    std::cout << fmt::format("RemovePlugin success, plugin[{}]\n", pluginName);
  }
  std::cout.flush();
  return outcome;
}

}  // namespace morvex::pluginmanager
