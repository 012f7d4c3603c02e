#include "pluginmanager/pluginmanager.h"

#include <atomic>
#include <cstdio>
#include <iostream>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/errnoutil/errnoutil.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "pluginmanager/execute.h"
#include "pluginmanager/fromfile.h"
#include "pluginmanager/inventory.h"

#ifndef MORVEX_AGENT_VERSION
#error "MORVEX_AGENT_VERSION must be defined by the build"
#endif

namespace morvex::pluginmanager {
namespace {

std::atomic<bool>& VerboseFlag() {
  static std::atomic<bool> verbose{false};
  return verbose;
}

}  // namespace

std::string_view Version() { return MORVEX_AGENT_VERSION; }

bool IsVerbose() { return VerboseFlag().load(std::memory_order_relaxed); }
void SetVerbose(bool verbose) { VerboseFlag().store(verbose, std::memory_order_relaxed); }

base::Result<PluginManager> PluginManager::New(bool verbose) {
  auto dir = pathutil::GetPluginPath();
  if (!dir) return base::Fail(dir.error());
  vyqpluginmanager::SetPLUGINDIR(*dir);
  SetVerbose(verbose);
  return PluginManager(verbose);
}

std::pair<int, std::optional<base::Error>> PluginManager::List(const std::string& pluginName,
                                                               bool local) {
  return listPlugins(pluginName, local);
}

std::pair<int, std::optional<base::Error>> PluginManager::VerifyPlugin(
    const VerifyFetchOptions& fetch, const ExecuteParams& params) {
  return verifyPlugin(fetch, params);
}

std::pair<int, std::optional<base::Error>> PluginManager::ShowPluginStatus() {
  return showPluginStatus();
}

std::pair<int, std::optional<base::Error>> PluginManager::ExecutePlugin(
    const ExecFetchOptions& fetch, const ExecuteParams& params) {
  const log::Logger& logger = log::GetLogger();
  logger.Info("Enter ExecutePlugin");
  if (verbose_) {
    const std::string timeout = params.OptionalExecutionTimeoutInSeconds
                                    ? std::to_string(*params.OptionalExecutionTimeoutInSeconds)
                                    : "<nil>";
    logger
        .WithFields(
            {{"fetchOptions", fmt::format("{{File:{} PluginName:{} PluginId:{} Version:{} Local:{} "
                                          "FetchTimeoutInSeconds:{}}}",
                                          fetch.File, fetch.PluginName, fetch.PluginId,
                                          fetch.Version, fetch.Local, fetch.FetchTimeoutInSeconds)},
             {"executeParams", fmt::format("{{Params:{} Separator:{} ParamsV2:{} "
                                           "OptionalExecutionTimeoutInSeconds:{} Foreground:{}}}",
                                           params.Params, params.Separator, params.ParamsV2,
                                           timeout, params.Foreground)}})
        .Info("ExecutePlugin");
  }
  if (!fetch.File.empty()) {
    return executePluginFromFile(fetch.File, fetch.FetchTimeoutInSeconds, params);
  }
  return executePluginOnlineOrLocal(fetch, params);
}

std::pair<int, std::optional<base::Error>> PluginManager::RemovePlugin(
    const std::string& pluginName) {
  return removePlugin(pluginName);
}

std::pair<int, std::string> errProcess(std::string_view function, int code,
                                       const std::optional<base::Error>& err,
                                       std::string_view tip) {
  const auto& table = vyqpluginmanager::ErrorStrMap();
  auto it = table.find(code);
  std::string name(it != table.end() ? it->second : std::string_view("UNKNOWN"));
  if (err) {
    std::string_view phrase = errnoutil::ErrnoPhrase(*err);
    if (!phrase.empty()) {
      name += '.';
      name += phrase;
    }
  }
  std::cout << fmt::format("{} {}: {}\n", function, name, tip) << std::flush;
  return {code, name};
}

}  // namespace morvex::pluginmanager
