#include "pluginmanager/fromfile.h"

#include <iostream>

#include "base/context.h"
#include "base/text.h"
#include "base/timemath.h"
#include "base/zipfile.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/util/versionutil/versionutil.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "pluginmanager/execute.h"
#include "pluginmanager/install_from_file.h"
#include "pluginmanager/locks.h"
#include "pluginmanager/pluginmanager.h"
#include "pluginmanager/splitargs.h"

namespace morvex::pluginmanager {

namespace vpm = vyqpluginmanager;

using base::Error;

namespace {

constexpr std::string_view kFunction = "ExecutePluginFromFile";
constexpr std::string_view kManifest = "config.json";

}  // namespace

std::pair<int, std::optional<base::Error>> executePluginFromFile(const std::string& packagePath,
                                                                 int64_t fetchTimeoutSeconds,
                                                                 const ExecuteParams& params) {
  log::GetLogger().Info("Enter executePluginFromFile");
  const std::string arch = vpm::GetArch().arch;
  // Sent on every way out, after the locks below are released.
  ExecuteEvent event("", "", std::string(kResourceLocalFile), arch);
  event.SetFetched({});  // name, version and type stay empty until the install has succeeded
  if (IsVerbose()) std::cout << "Execute plugin from file:  " << packagePath << "\n";

  // A parameter text that cannot be split runs nothing, so it must not install anything first.
  auto args = SplitArgs(params);
  if (!args) return event.Fail(kFunction, InvalidParams(args.error()));

  if (!util::FileExist(packagePath)) {
    return event.Fail(kFunction, vpm::kPackageNotFound, Error("File not exist: " + packagePath),
                      "Package file not exist: " + packagePath);
  }
  auto manifest = zipfile::PeekFileContext(base::Context(), packagePath, std::string(kManifest),
                                           vpm::kMaxManifestSize);
  if (!manifest) {
    if (manifest.error().Is(zipfile::ErrFormat())) {
      std::string text = "Package file isn`t a zip file: " + packagePath;
      return event.Fail(kFunction, vpm::kPackageFormatErr, Error(text), text);
    }
    if (manifest.error().Errno() == ENOENT) {
      std::string text =
          fmt::format("Manifest file config.json does not exist in {}.", packagePath);
      return event.Fail(kFunction, vpm::kPluginFormatErr, Error(text), text);
    }
    return event.Fail(kFunction, vpm::kUnzipErr, manifest.error(),
                      fmt::format("Unzip err, file is [{}], target file is [{}], err is [{}]",
                                  packagePath, kManifest, manifest.error().Message()));
  }
  vpm::pluginConfig config;
  if (auto decoded = fuzzyjson::Unmarshal(*manifest, config); !decoded) {
    return event.Fail(kFunction, vpm::kUnmarshalErr, decoded.error(),
                      fmt::format("Unmarshal config.json err, config.json is [{}], err is [{}]",
                                  *manifest, decoded.error().Message()));
  }
  if (std::string os = base::AsciiLower(config.OsType);
      !os.empty() && os != "linux" && os != "both") {
    return event.Fail(
        kFunction, vpm::kPluginFormatErr, Error("Plugin ostype not suit for this system"),
        fmt::format("Plugin ostype[{}] not suit for this system[{}]", config.OsType, "linux"));
  }
  if (std::string a = base::AsciiLower(config.Arch); !a.empty() && a != "all" && a != arch) {
    return event.Fail(
        kFunction, vpm::kPluginFormatErr, Error("Plugin arch not suit for this system"),
        fmt::format("Plugin arch[{}] not suit for this system[{}]", config.Arch, arch));
  }
  // Both name the lock files and the version directory.
  for (const auto& [what, value] :
       {std::pair<std::string_view, const std::string&>{"name", config.Name},
        {"version", config.Version}}) {
    if (!vpm::IsOnePathComponent(value)) {
      std::string text = fmt::format("Plugin {}[{}] is not a single path component", what, value);
      return event.Fail(kFunction, vpm::kPluginFormatErr, Error(text), text);
    }
  }

  // The record as it stands now; a removed one counts as none (the install deletes it).
  auto existing = vpm::getInstalledPluginByName(config.Name);
  if (!existing) {
    return event.Fail(kFunction, vpm::kLoadInstalledPluginsErr, existing.error(),
                      "Load installed_plugins err: " + existing.error().Message());
  }
  std::string prePluginDir;
  if (const auto& record = existing->plugin; record && !record->IsRemoved) {
    prePluginDir = pathutil::Join(vpm::PLUGINDIR(), record->Name, record->Version);
    const bool newer = versionutil::CompareVersion(config.Version, record->Version) > 0;
    std::cout << fmt::format("[{} {}] has installed, this package version[{}] is {}...\n",
                             record->Name, record->Version, config.Version,
                             newer ? "newer, keep install" : "not newer, still install");
  }

  const auto lockFailed = [&](const Error& err) {
    return event.Fail(kFunction, vpm::kLockingErr, err,
                      fmt::format("Failed to execute plugin[{} {}]: {}", config.Name,
                                  config.Version, err.Message()));
  };
  auto pluginLock = LockPluginShared(config.Name);  // held until the run has ended
  if (!pluginLock) return lockFailed(pluginLock.error());

  base::Result<vpm::Fetched> fetched = base::Fail(Error("not fetched"));
  InstallLockGuard guard{
      config.Name, config.Version,
      base::CastSaturated<std::chrono::milliseconds>(std::chrono::seconds(fetchTimeoutSeconds))};
  auto guarded = guard.Do(
      [&] {
        fetched = queryFromLocalOnly(config.Name, config.Version);
        if (!fetched && fetched.error().Is(vpm::ErrPackageNotFound())) {
          fetched = installFromFile(packagePath, config, fetchTimeoutSeconds);
        }
      },
      [&] {
        fetched = queryFromLocalOnly(config.Name, config.Version);
        if (fetched) fetched->EnvPrePluginDir = prePluginDir;
      });
  if (!guarded) return lockFailed(guarded.error());
  if (!fetched) return event.Fail(kFunction, fetched.error());

  std::cout << fmt::format("Plugin[{}] installed!\n", fetched->PluginName);
  event.SetFetched(*fetched);
  ExecuteResult run = runFetched(*fetched, params, *args, kResourceLocalFile);
  event.SetResult(run.exitCode, run.errorCode);
  return {run.exitCode, run.err};
}

}  // namespace morvex::pluginmanager
