#include "agent/pluginmanager/pluginmanager.h"

#include "common/util/versionutil/versionutil.h"

namespace morvex::pluginmanager {

using base::Fail;
using base::Result;

namespace {

// Not removed, and of the type when one is given.
bool Usable(const PluginInfo& p, const std::string& type) {
  return !p.IsRemoved && (type.empty() || p.PluginType() == type);
}

Result<PluginInfo> FirstUsable(Result<std::vector<PluginInfo>> plugins, const std::string& name,
                               const std::string& type) {
  if (!plugins) return Fail(plugins.error());
  for (auto& p : *plugins) {
    if (p.Name == name && Usable(p, type)) return std::move(p);
  }
  return Fail(ErrNotFound());
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error kErr("not found");
  return kErr;
}

Result<PluginInfo> QueryPluginFromLocal(const std::string& name, const std::string& type) {
  return FirstUsable(vyqpluginmanager::getInstalledPluginsByName(name), name, type);
}

Result<PluginInfo> QueryPluginFromLocalPreInstalled(const std::string& name,
                                                    const std::string& type) {
  return FirstUsable(vyqpluginmanager::getAllPreInstalledPlugins(), name, type);
}

Result<std::vector<PluginInfo>> LoadAllPluginFromLocal(const std::string& type) {
  auto all = vyqpluginmanager::getAllInstalledPlugins();
  if (!all || type.empty()) return all;
  std::vector<PluginInfo> out;
  for (auto& p : *all) {
    if (Usable(p, type)) out.push_back(std::move(p));
  }
  return out;
}

Result<PluginInfo> QueryPluginFromOnline(const std::string& name, const std::string& type,
                                         const std::string& version) {
  auto offered = vyqpluginmanager::getPackageInfo(name, version, true);
  if (!offered) return Fail(offered.error());
  const PluginInfo* best = nullptr;
  for (const auto& p : *offered) {
    if (!type.empty() && p.PluginType() != type) continue;
    if (!version.empty()) {
      if (p.Version == version) return p;
      continue;
    }
    // Only a strictly higher version replaces the best, so the first of equals stays.
    if (best == nullptr || versionutil::CompareVersion(p.Version, best->Version) > 0) best = &p;
  }
  if (best == nullptr) return Fail(ErrNotFound());
  return *best;
}

Result<void> InstallPluginFromOnline(PluginInfo& plugin, int seconds) {
  std::string arch = vyqpluginmanager::GetArch().arch;
  auto fetched = vyqpluginmanager::installFromOnline(plugin, std::chrono::seconds(seconds), arch);
  if (!fetched) return Fail(fetched.error());
  return {};
}

}  // namespace morvex::pluginmanager
