#include "pluginmanager/execute.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "base/text.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/versionutil/versionutil.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_status.h"
#include "pluginmanager/locks.h"
#include "pluginmanager/pluginmanager.h"
#include "pluginmanager/splitargs.h"

namespace morvex::pluginmanager {
namespace {

namespace vpm = vyqpluginmanager;
using vpm::Fetched;
using vpm::PluginInfo;

constexpr std::string_view kOnlineOrLocal = "ExecutePluginOnlineOrLocal";

std::string JoinTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// A number of seconds as a duration, saturated instead of overflowing.
std::chrono::milliseconds Seconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  return std::chrono::milliseconds(std::clamp(seconds, -kMax, kMax) * 1000);
}

bool NeedsRefresh(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return std::find(vpm::NEED_REFRESH_STATUS_API.begin(), vpm::NEED_REFRESH_STATUS_API.end(),
                     arg) != vpm::NEED_REFRESH_STATUS_API.end();
  });
}

// The installed record as a plug-in ready to run; 238 when its name or version cannot be a
// directory name or its entry point would lie outside the version directory.
base::Result<Fetched> FetchedFromRecord(const PluginInfo& record) {
  if (!vpm::IsOnePathComponent(record.Name) || !vpm::IsOnePathComponent(record.Version)) {
    return base::Fail(vpm::NewExitingError(
        vpm::kPluginFormatErr,
        fmt::format("Plugin name[{}] or version[{}] is not a single path component", record.Name,
                    record.Version)));
  }
  Fetched fetched;
  fetched.PluginName = record.Name;
  fetched.PluginVersion = record.Version;
  fetched.PluginType = record.PluginType();
  fetched.AddSysTag = record.AddSysTag;
  fetched.EnvPluginDir = pathutil::Join(vpm::PLUGINDIR(), record.Name, record.Version);
  auto entry = vpm::EntryPointIn(fetched.EnvPluginDir, record.RunPath);
  if (!entry) {
    return base::Fail(
        vpm::NewExitingError(vpm::kPluginFormatErr,
                             fmt::format("Executable path[{}] is outside the plugin directory[{}]",
                                         record.RunPath, fetched.EnvPluginDir)));
  }
  fetched.Entrypoint = *entry;
  fetched.ExecutionTimeoutInSeconds = vpm::TimeoutSeconds(record.Timeout);
  return fetched;
}

}  // namespace

ExecuteEvent::ExecuteEvent(std::string pluginName, std::string pluginVersion, std::string resource,
                           std::string localArch)
    : name_(std::move(pluginName)),
      version_(std::move(pluginVersion)),
      type_(vpm::kPluginTypeOnce),
      resource_(std::move(resource)),
      arch_(std::move(localArch)) {}

ExecuteEvent::~ExecuteEvent() {
  try {
    GetPluginExecuteEvent({"pluginName", name_, "pluginVersion", version_, "pluginType", type_,
                           "resource", resource_, "exitCode", std::to_string(exitCode_),
                           "errorCode", errorCode_, "localArch", arch_, "localOsType", "linux"})
        .ReportEventSync();
  } catch (const std::exception& e) {
    log::GetLogger().Error("ExecutePlugin: sending the execution event failed: ", e.what());
  }
}

void ExecuteEvent::SetFetched(const Fetched& fetched) {
  name_ = fetched.PluginName;
  version_ = fetched.PluginVersion;
  type_ = fetched.PluginType;
}

void ExecuteEvent::SetResource(std::string_view resource) { resource_ = resource; }

void ExecuteEvent::SetResult(int exitCode, std::string errorCode) {
  exitCode_ = exitCode;
  errorCode_ = std::move(errorCode);
}

std::pair<int, std::optional<base::Error>> ExecuteEvent::Fail(std::string_view function, int code,
                                                              const std::optional<base::Error>& err,
                                                              std::string_view tip) {
  auto [exitCode, name] = errProcess(function, code, err, tip);
  SetResult(exitCode, std::move(name));
  return {exitCode, err};
}

std::pair<int, std::optional<base::Error>> ExecuteEvent::Fail(std::string_view function,
                                                              const base::Error& exiting) {
  const int code = vpm::ExitCode(exiting).value_or(vpm::kExecuteFailedErr);
  std::optional<base::Error> cause;
  if (exiting.Cause() != nullptr) cause = *exiting.Cause();
  auto [exitCode, name] = errProcess(function, code, cause, exiting.Message());
  SetResult(exitCode, std::move(name));
  return {exitCode, cause ? cause : exiting};
}

base::Error InvalidParams(const base::Error& err) {
  return vpm::NewExitingError(vpm::kExecuteFailedErr, "Invalid params, err: " + err.Message(), err);
}

base::Result<std::optional<PluginInfo>> getLocalPluginInfo(const std::string& name,
                                                           const std::string& version) {
  auto db = vpm::loadInstalledPlugins(false);
  if (!db) return base::Fail(db.error());
  auto found = db->FindOneWithPredicate([&](const PluginInfo& p) {
    return !p.IsRemoved && p.Name == name && (version.empty() || p.Version == version);
  });
  (void)db->Close();
  if (!found) return base::Fail(found.error());
  return std::move(found->plugin);
}

base::Result<Fetched> queryFromLocalOnly(const std::string& name, const std::string& version) {
  auto record = getLocalPluginInfo(name, version);
  if (!record) {
    return base::Fail(vpm::NewExitingError(
        vpm::kLoadInstalledPluginsErr, "Load installed_plugins err: " + record.error().Message(),
        record.error()));
  }
  if (!*record) {
    return base::Fail(vpm::NewExitingError(vpm::kPackageNotFound,
                                           fmt::format("Could not found local package [{}]", name),
                                           vpm::ErrPackageNotFound()));
  }
  return FetchedFromRecord(**record);
}

base::Result<OnlinePluginInfo> getOnlinePluginInfo(const std::string& name,
                                                   const std::string& version,
                                                   const std::string& arch) {
  auto list = vpm::getPackageInfo(name, version, false);
  if (!list) return base::Fail(list.error());
  OnlinePluginInfo out;
  for (PluginInfo& entry : *list) {
    if (entry.Name != name) continue;
    const std::string entryArch = base::AsciiLower(entry.Arch);
    if (!entryArch.empty() && entryArch != "all" && entryArch != arch) {
      out.unmatchedArchs.push_back(entryArch);
      continue;
    }
    if (!out.best || versionutil::CompareVersion(entry.Version, out.best->Version) > 0) {
      out.best = std::move(entry);
    }
  }
  return out;
}

base::Result<std::variant<Fetched, PluginInfo>> queryFromOnlineOrLocal(
    const ExecFetchOptions& options, const std::string& arch) {
  const log::Logger& logger = log::GetLogger();
  const std::string& name = options.PluginName;
  auto local = getLocalPluginInfo(name, options.Version);
  if (!local) {
    return base::Fail(vpm::NewExitingError(vpm::kLoadInstalledPluginsErr,
                                           "Load installed_plugins err: " + local.error().Message(),
                                           local.error()));
  }
  auto online = getOnlinePluginInfo(name, options.Version, arch);
  if (!online) {
    return base::Fail(vpm::NewExitingError(
        vpm::kGetOnlinePackageInfoErr,
        "Get plugin info from online err: " + online.error().Message(), online.error()));
  }
  if (*local) {
    const PluginInfo& installed = **local;
    if (online->best && online->best->Version != installed.Version) {
      logger.Infof(
          "ExecutePluginOnlineOrLocal: Plugin[{}], local version[{}] different from online "
          "version[{}], so use online package",
          name, installed.Version, online->best->Version);
      return std::move(*online->best);
    }
    if (online->best) {
      logger.Infof(
          "ExecutePluginOnlineOrLocal: Plugin[{}], local version[{}] same to online version[{}], "
          "so use local package",
          name, installed.Version, online->best->Version);
    }
    auto fetched = FetchedFromRecord(installed);
    if (!fetched) return base::Fail(fetched.error());
    return std::move(*fetched);
  }
  if (online->best) return std::move(*online->best);
  if (!online->unmatchedArchs.empty()) {
    return base::Fail(vpm::NewExitingError(
        vpm::kPackageNotFound,
        fmt::format("Could not found local package[{}] version[{}], found online package but "
                    "it`s arch[{}] not match local_arch[{}] \n",
                    name, options.Version, JoinTexts(online->unmatchedArchs, ", "), arch),
        vpm::ErrPackageNotFound()));
  }
  return base::Fail(vpm::NewExitingError(
      vpm::kPackageNotFound,
      fmt::format("Could not found both local and online, package[{}] version[{}]\n", name,
                  options.Version),
      vpm::ErrPackageNotFound()));
}

ExecuteResult runFetched(const Fetched& fetched, const ExecuteParams& params,
                         const std::vector<std::string>& args, std::string_view resource) {
  const int64_t timeout =
      params.OptionalExecutionTimeoutInSeconds.value_or(fetched.ExecutionTimeoutInSeconds);
  const std::vector<std::string> env = {"PLUGIN_DIR=" + fetched.EnvPluginDir,
                                        "PRE_PLUGIN_DIR=" + fetched.EnvPrePluginDir};
  ExecuteResult result =
      executePlugin(fetched.Entrypoint, args, timeout, env, false, prepareCmdOptions(params));

  const bool online = resource == kResourceOnline;
  const bool fromFile = resource == kResourceLocalFile;
  std::string sysTagType;
  if (online && fetched.AddSysTag) {
    sysTagType = "add";
  } else if (online && !fetched.EnvPrePluginDir.empty()) {
    sysTagType = "remove";
  }
  if (fetched.PluginType == vpm::kPluginTypePersist && (online || fromFile || NeedsRefresh(args))) {
    auto [status, err] = CheckAndReportPlugin(fetched.PluginName, fetched.PluginVersion,
                                              fetched.Entrypoint, timeout, env, sysTagType);
    log::Fields fields{
        {"pluginName", fetched.PluginName},       {"pluginVersion", fetched.PluginVersion},
        {"cmdPath", fetched.Entrypoint},          {"timeout", timeout},
        {"env", "[" + JoinTexts(env, " ") + "]"}, {"status", status}};
    if (err) fields.emplace("error", *err);
    log::GetLogger().WithFields(fields).Info("CheckAndReportPlugin");
  } else if (fetched.PluginType == vpm::kPluginTypeOnce && (online || fromFile)) {
    (void)ReportPluginStatus(fetched.PluginName, fetched.PluginVersion,
                             std::string(vpm::kOnceInstalled), sysTagType);
  }
  return result;
}

std::pair<int, std::optional<base::Error>> executePluginOnlineOrLocal(
    const ExecFetchOptions& options, const ExecuteParams& params) {
  log::GetLogger().Info("Enter executePluginOnlineOrLocal");
  const std::string arch = vpm::GetArch().arch;
  ExecuteEvent event(options.PluginName, options.Version, "", arch);
  const std::string& name = options.PluginName;

  // A parameter text that cannot be split runs nothing, so it must not install anything first.
  auto args = SplitArgs(params);
  if (!args) return event.Fail(kOnlineOrLocal, InvalidParams(args.error()));

  // The name becomes the lock file's name and a directory name: one path component only.
  if (!vpm::IsOnePathComponent(name)) {
    return event.Fail(kOnlineOrLocal, vpm::kPackageNotFound, vpm::ErrPackageNotFound(),
                      fmt::format("Could not found local package [{}]: the name must be one path "
                                  "component",
                                  name));
  }

  std::variant<Fetched, PluginInfo> chosen;
  if (options.Local) {
    auto local = queryFromLocalOnly(name, options.Version);
    if (!local) return event.Fail(kOnlineOrLocal, local.error());
    chosen = std::move(*local);
  } else {
    auto either = queryFromOnlineOrLocal(options, arch);
    if (!either) return event.Fail(kOnlineOrLocal, either.error());
    chosen = std::move(*either);
  }

  if (auto* installed = std::get_if<Fetched>(&chosen)) event.SetFetched(*installed);
  if (auto* entry = std::get_if<PluginInfo>(&chosen);
      entry &&
      (!vpm::IsOnePathComponent(entry->Name) || !vpm::IsOnePathComponent(entry->Version))) {
    return event.Fail(kOnlineOrLocal, vpm::kPluginFormatErr,
                      base::Error("Plugin name or version is not a single path component"),
                      fmt::format("Plugin name[{}] or version[{}] of the server is not a single "
                                  "path component",
                                  entry->Name, entry->Version));
  }

  // Held shared until the operation ends, so that no removal runs meanwhile.
  auto pluginLock = LockPluginShared(name);
  if (!pluginLock) {
    return event.Fail(kOnlineOrLocal, vpm::kLockingErr, pluginLock.error(),
                      fmt::format("Failed to execute plugin[{} {}]: {}", name, options.Version,
                                  pluginLock.error().Message()));
  }

  Fetched fetched;
  std::string_view resource;
  if (auto* installed = std::get_if<Fetched>(&chosen)) {
    resource = kResourceLocalInstalled;
    fetched = std::move(*installed);
  } else {
    resource = kResourceOnline;
    PluginInfo& entry = std::get<PluginInfo>(chosen);
    event.SetResource(resource);
    base::Result<Fetched> got = base::Fail(base::Error("not run"));
    InstallLockGuard guard{entry.Name, entry.Version, Seconds(options.FetchTimeoutInSeconds)};
    auto done = guard.Do(
        [&] {
          got = queryFromLocalOnly(entry.Name, entry.Version);
          if (!got && got.error().Is(vpm::ErrPackageNotFound())) {
            got = vpm::installFromOnline(entry, Seconds(options.FetchTimeoutInSeconds), arch);
          }
        },
        [&] { got = queryFromLocalOnly(entry.Name, entry.Version); });
    if (!done) {
      return event.Fail(kOnlineOrLocal, vpm::kLockingErr, done.error(),
                        fmt::format("Failed to execute plugin[{} {}]: {}", entry.Name,
                                    entry.Version, done.error().Message()));
    }
    if (!got) return event.Fail(kOnlineOrLocal, got.error());
    fetched = std::move(*got);
  }
  event.SetResource(resource);
  event.SetFetched(fetched);

  ExecuteResult run = runFetched(fetched, params, *args, resource);
  event.SetResult(run.exitCode, run.errorCode);
  return {run.exitCode, run.err};
}

}  // namespace morvex::pluginmanager
