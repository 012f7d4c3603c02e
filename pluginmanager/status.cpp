// The status scan ("--status"): the agent parses everything this run writes, standard output
// and standard error together, as one JSON array, so the runs are quiet and the log never
// falls back to standard error (the program turns that off at start).
#include <iostream>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/plugin_status.h"
#include "pluginmanager/executor.h"
#include "pluginmanager/inventory.h"
#include "pluginmanager/pluginmanager.h"

namespace morvex::pluginmanager {

namespace vpm = vyqpluginmanager;

base::Result<InstalledPaths> installedPaths(const vpm::PluginInfo& plugin) {
  if (!vpm::IsOnePathComponent(plugin.Name) || !vpm::IsOnePathComponent(plugin.Version)) {
    return base::Fail(base::Errorf("Plugin name[{}] or version[{}] is not a single path component",
                                   plugin.Name, plugin.Version));
  }
  InstalledPaths paths;
  paths.versionDir = pathutil::Join(vpm::PLUGINDIR(), plugin.Name, plugin.Version);
  auto entry = vpm::EntryPointIn(paths.versionDir, plugin.RunPath);
  if (!entry) {
    return base::Fail(base::Errorf("Executable path[{}] is outside the plugin directory[{}]",
                                   plugin.RunPath, paths.versionDir));
  }
  paths.entryPoint = std::move(*entry);
  return paths;
}

Outcome showPluginStatus() {
  const log::Logger& logger = log::GetLogger();
  logger.Info("Enter showPluginStatus");
  auto plugins = vpm::getAllInstalledPlugins();
  if (!plugins) {
    auto [code, name] =
        errProcess("ShowPluginStatus", vpm::kLoadInstalledPluginsErr, plugins.error(),
                   "Load installed_plugins err: " + plugins.error().Message());
    return {code, plugins.error()};
  }
  logger.Infof("Count of installed plugins: {}", plugins->size());

  std::vector<vpm::PluginStatus> statuses;
  for (const vpm::PluginInfo& plugin : *plugins) {
    if (plugin.PluginType() != vpm::kPluginTypePersist) continue;
    std::string status(vpm::kPersistFail);
    if (plugin.IsRemoved) {
      status = vpm::kRemoved;
    } else if (auto paths = installedPaths(plugin); !paths) {
      logger.WithError(paths.error())
          .Warnf("ShowPluginStatus: executePlugin err, pluginName[{}] pluginVersion[{}]",
                 plugin.Name, plugin.Version);
    } else {
      ExecuteResult run =
          executePlugin(paths->entryPoint, {"--status"}, vpm::TimeoutSeconds(plugin.Timeout),
                        {"PLUGIN_DIR=" + paths->versionDir}, true, {});
      if (run.err) {
        logger.WithError(*run.err).Warnf(
            "ShowPluginStatus: executePlugin err, pluginName[{}] pluginVersion[{}]", plugin.Name,
            plugin.Version);
      } else if (run.exitCode == 0) {
        status = vpm::kPersistRunning;
      }
    }
    statuses.push_back({plugin.Name, std::move(status), plugin.Version, ""});
  }

  auto text = fuzzyjson::Marshal(statuses);
  std::optional<base::Error> err;
  if (!text) {
    logger.Error("ShowPluginStatus err when marshal statusList, err: ", text.error().Message());
    err = text.error();
  }
  std::cout << (text ? *text : std::string()) << "\n" << std::flush;
  return {0, err};
}

}  // namespace morvex::pluginmanager
