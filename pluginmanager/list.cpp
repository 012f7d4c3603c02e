// "--list": the table of the installed plug-ins ("--local") or of the server's offer.
#include <array>
#include <iostream>

#include "base/utf8.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "pluginmanager/inventory.h"
#include "pluginmanager/pluginmanager.h"

namespace morvex::pluginmanager {

namespace vpm = vyqpluginmanager;

std::string printPluginInfo(const std::vector<vpm::PluginInfo>& plugins) {
  using Row = std::array<std::string, 6>;
  std::vector<Row> rows = {{"Name", "Version", "Publisher", "OsType", "Arch", "PluginType"}};
  for (const vpm::PluginInfo& p : plugins) {
    if (p.IsRemoved) continue;
    rows.push_back({p.Name, p.Version, p.Publisher, p.OSType, p.Arch, p.PluginType()});
  }
  std::array<size_t, 6> widths{};
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], utf8::RuneCount(row[i]));
    }
  }
  std::string out;
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      out.append(widths[i] + 2 - utf8::RuneCount(row[i]), ' ');
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

Outcome listPlugins(const std::string& pluginName, bool local) {
  base::Result<std::vector<vpm::PluginInfo>> plugins = std::vector<vpm::PluginInfo>();
  if (local) {
    plugins = pluginName.empty() ? vpm::getAllInstalledPlugins()
                                 : vpm::getInstalledPluginsByName(pluginName);
    if (!plugins) {
      auto [code, name] = errProcess("List", vpm::kLoadInstalledPluginsErr, plugins.error(),
                                     "Load installed_plugins err: " + plugins.error().Message());
      return {code, plugins.error()};
    }
  } else {
    plugins = vpm::getPackageInfo(pluginName, "", true);
    if (!plugins) {
      auto [code, name] =
          errProcess("List", vpm::kGetOnlinePackageInfoErr, plugins.error(),
                     "Get plugin info from online err: " + plugins.error().Message());
      return {code, plugins.error()};
    }
  }
  std::cout << printPluginInfo(*plugins) << std::flush;
  return {0, std::nullopt};
}

}  // namespace morvex::pluginmanager
