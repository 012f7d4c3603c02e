#include "pluginmanager/install_from_file.h"

#include <sys/stat.h>

#include <chrono>

#include "base/context.h"
#include "base/fd.h"
#include "base/zipfile.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/vyqpluginmanager/exiting_error.h"

namespace morvex::pluginmanager {

namespace vpm = vyqpluginmanager;

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr mode_t kEntryMode = 0744;
constexpr int kDefaultHeartbeat = 60;
constexpr std::string_view kDefaultTimeout = "60";
constexpr std::string_view kCommanderFile = "qorv-commander.json";

// The commander descriptor of an extracted package.
Result<vpm::CommanderInfo> ReadCommanderInfo(const std::string& versionDir) {
  const std::string path = pathutil::Join(versionDir, std::string(kCommanderFile));
  if (!util::FileExist(path)) {
    std::string text = fmt::format("File qorv-commander.json not exist, {}.", path);
    return Fail(vpm::NewExitingError(vpm::kPluginFormatErr, text, Error(text)));
  }
  auto content = base::ReadRegularFile(path, vpm::kMaxManifestSize);
  vpm::CommanderInfo info;
  auto decoded =
      content ? fuzzyjson::Unmarshal(*content, info) : Result<void>(Fail(content.error()));
  if (!decoded) {
    return Fail(vpm::NewExitingError(
        vpm::kUnmarshalErr,
        fmt::format("Unmarshal qorv-commander.json err, qorv-commander.json is [{}], err is [{}]",
                    content.value_or(""), decoded.error().Message()),
        decoded.error()));
  }
  return info;
}

}  // namespace

Result<vpm::Fetched> installFromFile(const std::string& packagePath,
                                     const vpm::pluginConfig& config, int64_t timeoutSeconds) {
  const log::Logger& logger = log::GetLogger();
  const base::Context ctx = timeoutSeconds > 0
                                ? base::Context::WithTimeout(std::chrono::seconds(timeoutSeconds))
                                : base::Context();
  const std::string pluginDir = vpm::PLUGINDIR();
  const std::string versionDir = pathutil::Join(pluginDir, config.Name, config.Version);
  // Nothing outside the version directory is ever made executable.
  const std::optional<std::string> entry = vpm::EntryPointIn(versionDir, config.RunPath);
  if (!entry) {
    return Fail(
        vpm::NewExitingError(vpm::kPluginFormatErr,
                             fmt::format("Executable path[{}] is outside the plugin directory[{}]",
                                         config.RunPath, versionDir)));
  }

  const std::optional<int> timeout = vpm::ParseSeconds(config.Timeout);
  vpm::PluginInfo record;
  record.PluginID = "local_" + config.Name + "_" + config.Version;
  record.Name = config.Name;
  record.Arch = config.Arch;
  record.OSType = config.OsType;
  record.RunPath = config.RunPath;
  record.Publisher = config.Publisher;
  record.Version = config.Version;
  record.AddSysTag = config.AddSysTag;
  record.Timeout = timeout ? config.Timeout : std::string(kDefaultTimeout);
  record.SetPluginType(config.PluginType());
  record.Url = "local";
  record.HeartbeatInterval =
      config.HeartbeatInterval > 0 ? config.HeartbeatInterval : kDefaultHeartbeat;

  auto md5 = util::ComputeMd5(packagePath);
  if (!md5) {
    return Fail(vpm::NewExitingError(vpm::kMd5CheckFail,
                                     "Compute md5 of plugin file err: " + md5.error().Message(),
                                     md5.error()));
  }
  record.Md5 = *md5;

  (void)pathutil::MakeSurePath(versionDir);
  if (auto unzipped = zipfile::UnzipContext(ctx, packagePath, versionDir, false); !unzipped) {
    return Fail(
        vpm::NewExitingError(vpm::kUnzipErr,
                             fmt::format("Unzip err, file is [{}], target dir is [{}], err is [{}]",
                                         packagePath, versionDir, unzipped.error().Message()),
                             unzipped.error()));
  }

  if (config.PluginType() == vpm::kPluginTypeCommander) {
    auto commander = ReadCommanderInfo(versionDir);
    if (!commander) return Fail(commander.error());
    record.CommanderInfo = std::move(*commander);
  }

  if (!util::FileExist(*entry)) {
    logger.Info("Cmd file not exist: ", *entry);
    return Fail(vpm::NewExitingError(vpm::kPluginFormatErr,
                                     fmt::format("Executable file not exist, {}.", *entry),
                                     Error("Cmd file not exist: " + *entry)));
  }
  if (::chmod(entry->c_str(), kEntryMode) != 0) {
    Error err = Error::FromErrno("chmod " + *entry);
    return Fail(vpm::NewExitingError(vpm::kExecutablePermissionErr,
                                     "Make plugin file executable err: " + err.Message(), err));
  }

  auto recorded = vpm::recordInstalledPlugin(
      record, [&](const vpm::PluginInfo& existing, vpm::PluginInfo& plugin) {
        plugin.PluginID = existing.PluginID;
        plugin.IsPreInstalled = existing.IsPreInstalled;
        if (!timeout) plugin.Timeout = existing.Timeout;
      });
  if (!recorded) return Fail(recorded.error());

  vpm::Fetched fetched;
  fetched.PluginName = config.Name;
  fetched.PluginVersion = config.Version;
  fetched.PluginType = config.PluginType();
  fetched.AddSysTag = config.AddSysTag;
  fetched.Entrypoint = *entry;
  fetched.ExecutionTimeoutInSeconds = timeout.value_or(60);
  fetched.EnvPluginDir = versionDir;
  if (recorded->replaced) {
    fetched.EnvPrePluginDir =
        pathutil::Join(pluginDir, recorded->replaced->Name, recorded->replaced->Version);
  }
  return fetched;
}

}  // namespace morvex::pluginmanager
