#include "common/vyqpluginmanager/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/zipfile.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/installed_plugins.h"

namespace morvex::vyqpluginmanager {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::chrono::milliseconds kRetryPause = std::chrono::seconds(3);
constexpr int kTries = 3;
constexpr int kListTimeoutSecond = 5;
constexpr std::string_view kPluginListPath = "/tarsk/api/v1/plugin/list";
constexpr mode_t kEntryMode = 0744;

struct State {
  std::mutex mu;
  std::string pluginDir;
  std::chrono::milliseconds pause = kRetryPause;
  std::function<Result<void>(const std::string&, mode_t)> chmod;
};
State& S() {
  static State s;
  return s;
}

std::chrono::milliseconds RetryPause() {
  std::lock_guard lock(S().mu);
  return S().pause;
}

Result<void> Chmod(const std::string& path, mode_t mode) {
  std::function<Result<void>(const std::string&, mode_t)> fn;
  {
    std::lock_guard lock(S().mu);
    fn = S().chmod;
  }
  if (fn) return fn(path, mode);
  if (::chmod(path.c_str(), mode) != 0) return Fail(Error::FromErrno("chmod " + path));
  return {};
}

// A JSON file of an extracted package, read whole up to kMaxManifestSize.
Result<std::string> ReadManifest(const std::string& path) {
  return base::ReadRegularFile(path, kMaxManifestSize, false);
}

// A new empty file "<name>.zip.XXXXXX" in dir, removed when the object ends.
class DownloadFile {
 public:
  explicit DownloadFile(std::string path) : path_(std::move(path)) {}
  DownloadFile(DownloadFile&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() { Remove(); }
  const std::string& Path() const { return path_; }
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

Result<DownloadFile> OwnDownloadFile(const std::string& dir, const std::string& name) {
  std::string path = pathutil::Join(dir, name + ".zip.XXXXXX");
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("create download file in " + dir));
  ::close(fd);
  return DownloadFile(std::move(path));
}

}  // namespace

bool IsOnePathComponent(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::optional<std::string> EntryPointIn(const std::string& versionDir, const std::string& runPath) {
  // The system would see the path only up to a NUL: the directory itself, or another file.
  if (runPath.find('\0') != std::string::npos) return std::nullopt;
  const std::string dir = pathutil::Clean(versionDir);
  std::string entry = pathutil::Join(dir, runPath);
  if (!entry.starts_with(dir == "/" ? dir : dir + "/") || entry == dir) return std::nullopt;
  return entry;
}

std::string PLUGINDIR() {
  std::lock_guard lock(S().mu);
  return S().pluginDir;
}

void SetPLUGINDIR(std::string dir) {
  std::lock_guard lock(S().mu);
  S().pluginDir = std::move(dir);
}

void SetRetryPauseForTest(std::chrono::milliseconds pause) {
  std::lock_guard lock(S().mu);
  S().pause = pause.count() < 0 ? kRetryPause : pause;
}

void SetChmodForTest(std::function<Result<void>(const std::string&, mode_t)> fn) {
  std::lock_guard lock(S().mu);
  S().chmod = std::move(fn);
}

ArchWord GetArch() {
  const auto& logger = log::GetLogger();
  std::string machine;
  if (auto m = osutil::GetUnameMachine()) {
    machine = *m;
  } else {
    logger.Error("Get Arch: GetUnameMachine err: ", m.error());
  }
  ArchWord out{"unknown", osutil::NormalizeMachine(machine)};
  switch (osutil::ClassifyMachine(out.rawArch)) {
    case osutil::ArchFamily::kArm:
      out.arch = "arm";
      break;
    case osutil::ArchFamily::kX86:
      out.arch = "x86";
      break;
    case osutil::ArchFamily::kX64:
      out.arch = "x64";
      break;
    case osutil::ArchFamily::kUnknown:
      logger.Error("Get Arch: unknown arch: ", out.rawArch);
      break;
  }
  logger.Infof("Get Arch: formatArch[{}] rawArch[{}]: ", out.arch, out.rawArch);
  return out;
}

Result<std::vector<PluginInfo>> getPackageInfo(const std::string& name, const std::string& version,
                                               bool withArch) {
  PluginListRequest request{"linux", name, version, "", withArch ? GetArch().arch : ""};
  auto body = fuzzyjson::Marshal(request);
  if (!body) return Fail(body.error());
  log::GetLogger().Infof("Request /plugin/list, params[{}]", *body);
  const std::string url = "https://" + util::GetServerHost() + std::string(kPluginListPath);
  httputil::TextReply reply;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    reply = util::HttpPostWithTimeout(url, *body, "", kListTimeoutSecond, false);
    if (!reply.err || attempt == kTries) break;
    base::SleepContext(base::Context(), RetryPause());
  }
  if (reply.err) return Fail(*reply.err);
  PluginListResponse response;
  if (auto parsed = fuzzyjson::Unmarshal(reply.text, response); !parsed) {
    return Fail(parsed.error());
  }
  return std::move(response.PluginList);
}

std::optional<int> ParseSeconds(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

int TimeoutSeconds(std::string_view text) { return ParseSeconds(text).value_or(60); }

Result<RecordedInstall> recordInstalledPlugin(
    PluginInfo& plugin, const std::function<void(const PluginInfo&, PluginInfo&)>& adjust) {
  auto loadFailed = [](const Error& err) {
    return NewExitingError(kLoadInstalledPluginsErr, "Load installed_plugins err: " + err.Message(),
                           err);
  };
  auto dumpFailed = [](const Error& err) {
    return NewExitingError(kDumpInstalledPluginsErr,
                           "Update installed_plugins file err: " + err.Message(), err);
  };
  auto db = loadInstalledPlugins(false);
  if (!db) return Fail(loadFailed(db.error()));
  auto existing =
      db->FindOneWithPredicate([&](const PluginInfo& p) { return p.Name == plugin.Name; });
  if (!existing) return Fail(loadFailed(existing.error()));
  if (existing->plugin && existing->plugin->IsRemoved) {
    if (auto deleted = db->DeleteByKey(existing->key); !deleted) {
      return Fail(dumpFailed(deleted.error()));
    }
    existing->plugin.reset();
  }
  RecordedInstall out;
  if (!existing->plugin) {
    auto key = db->Insert(plugin);
    if (!key) return Fail(dumpFailed(key.error()));
    out.key = *key;
  } else {
    if (adjust) adjust(*existing->plugin, plugin);
    if (auto updated = db->Update(existing->key, plugin); !updated) {
      return Fail(dumpFailed(updated.error()));
    }
    out.key = existing->key;
    out.replaced = std::move(existing->plugin);
  }
  return out;
}

Result<Fetched> installFromOnline(PluginInfo& plugin, std::chrono::milliseconds limit,
                                  const std::string& arch) {
  const auto& logger = log::GetLogger();
  const base::Context ctx = limit.count() > 0 ? base::Context::WithTimeout(limit) : base::Context();
  const std::string& url = plugin.Url;
  const std::string pluginDir = PLUGINDIR();

  // Every path below is built from these; none may leave the plug-in directory.
  if (pluginDir.empty()) {
    return Fail(NewExitingError(
        kDownloadFail, fmt::format("Plugin directory is not set, plugin.Url is [{}]", url)));
  }
  if (!IsOnePathComponent(plugin.Name)) {
    return Fail(NewExitingError(
        kPluginFormatErr,
        fmt::format("Plugin name[{}] is not a single path component, plugin.Url is [{}]",
                    plugin.Name, url)));
  }
  if (!IsOnePathComponent(plugin.Version)) {
    return Fail(NewExitingError(
        kPluginFormatErr,
        fmt::format("Plugin version[{}] is not a single path component, plugin.Url is [{}]",
                    plugin.Version, url)));
  }

  // A download file of this install's own: installs of two versions of one name may run at
  // once (each under its own version lock). Removed on every way out.
  auto download = OwnDownloadFile(pluginDir, plugin.Name);
  if (!download) {
    return Fail(
        NewExitingError(kDownloadFail,
                        fmt::format("Downloading package failed, plugin.Url is [{}], err is [{}]",
                                    url, download.error().Message()),
                        download.error()));
  }
  const std::string zipPath = download->Path();
  logger.Infof("Downloading package from [{}], save to [{}] ", url, zipPath);
  std::optional<Error> downloadErr;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto got = util::HttpDownloadContext(ctx, url, zipPath);
    if (got) {
      downloadErr.reset();
      break;
    }
    downloadErr = got.error();
    if (attempt == kTries) break;
    if (auto ended = base::SleepContext(ctx, RetryPause())) {
      downloadErr = *ended;
      break;
    }
  }
  if (downloadErr) {
    return Fail(
        NewExitingError(kDownloadFail,
                        fmt::format("Downloading package failed, plugin.Url is [{}], err is [{}]",
                                    url, downloadErr->Message()),
                        *downloadErr));
  }

  logger.Info("Check MD5...");
  auto md5 = util::ComputeMd5(zipPath);
  if (!md5) {
    return Fail(NewExitingError(
        kMd5CheckFail,
        fmt::format("Compute md5 of plugin file[{}] err, plugin.Url is [{}], err is [{}]", zipPath,
                    url, md5.error().Message()),
        md5.error()));
  }
  if (base::AsciiLower(*md5) != base::AsciiLower(plugin.Md5)) {
    logger.Errorf("Md5 not match, onlineInfo.Md5[{}], package file md5[{}]\n", plugin.Md5, *md5);
    return Fail(NewExitingError(
        kMd5CheckFail,
        fmt::format("Md5 not match, onlineInfo.Md5 is [{}], real md5 is [{}], plugin.Url is [{}]",
                    plugin.Md5, *md5, url),
        Error("Md5 not macth")));
  }

  const std::string versionDir = pathutil::Join(pluginDir, plugin.Name, plugin.Version);
  (void)pathutil::MakeSurePath(versionDir);
  logger.Info("Unzip package...");
  if (auto unzipped = zipfile::UnzipContext(ctx, zipPath, versionDir, false); !unzipped) {
    return Fail(NewExitingError(kUnzipErr,
                                fmt::format("Unzip package err, plugin.Url is [{}], err is [{}]",
                                            url, unzipped.error().Message()),
                                unzipped.error()));
  }
  download->Remove();

  const std::string configPath = pathutil::Join(versionDir, "config.json");
  if (!util::FileExist(configPath)) {
    return Fail(NewExitingError(kPluginFormatErr,
                                fmt::format("File config.json not exist, {}.", configPath)));
  }
  auto content = ReadManifest(configPath);
  if (!content) {
    return Fail(NewExitingError(kUnzipErr,
                                fmt::format("Read config.json err, plugin.Url is [{}], err is [{}]",
                                            url, content.error().Message()),
                                content.error()));
  }
  pluginConfig config;
  if (auto parsed = fuzzyjson::Unmarshal(*content, config); !parsed) {
    return Fail(
        NewExitingError(kUnmarshalErr,
                        fmt::format("Unmarshal config.json err, config.json is [{}], err is [{}]",
                                    *content, parsed.error().Message()),
                        parsed.error()));
  }
  // The manifest's name and version name the plug-in directory the plug-in is told about.
  if (!IsOnePathComponent(config.Name) || !IsOnePathComponent(config.Version)) {
    return Fail(NewExitingError(
        kPluginFormatErr,
        fmt::format("config.json name[{}] or version[{}] is not a single path component, "
                    "plugin.Url is [{}]",
                    config.Name, config.Version, url)));
  }
  if (config.HeartbeatInterval < 1) config.HeartbeatInterval = 60;
  if (config.PluginType() != plugin.PluginType()) {
    return Fail(NewExitingError(kPluginFormatErr,
                                fmt::format("config.PluginType[{}] not match to pluginType[{}]",
                                            config.PluginType(), plugin.PluginType())));
  }
  plugin.HeartbeatInterval = config.HeartbeatInterval;
  plugin.SetPluginType(config.PluginType());
  plugin.AddSysTag = config.AddSysTag;

  if (plugin.PluginType() == kPluginTypeCommander) {
    const std::string commanderPath = pathutil::Join(versionDir, "qorv-commander.json");
    if (!util::FileExist(commanderPath)) {
      return Fail(NewExitingError(
          kPluginFormatErr, fmt::format("File qorv-commander.json not exist, {}.", commanderPath)));
    }
    auto text = ReadManifest(commanderPath);
    if (!text) {
      return Fail(NewExitingError(
          kUnzipErr,
          fmt::format("Read qorv-commander.json err, plugin.Url is [{}], err is [{}]", url,
                      text.error().Message()),
          text.error()));
    }
    vyqpluginmanager::CommanderInfo commander;
    if (auto parsed = fuzzyjson::Unmarshal(*text, commander); !parsed) {
      return Fail(NewExitingError(
          kUnmarshalErr,
          fmt::format("Unmarshal qorv-commander.json err, qorv-commander.json is [{}], err is [{}]",
                      *text, parsed.error().Message()),
          parsed.error()));
    }
    plugin.CommanderInfo = std::move(commander);
  }

  const std::optional<std::string> entryIn = EntryPointIn(versionDir, config.RunPath);
  if (!entryIn) {
    return Fail(NewExitingError(
        kPluginFormatErr,
        fmt::format("Executable path[{}] is outside the plugin directory[{}], plugin.Url is [{}]",
                    config.RunPath, versionDir, url)));
  }
  const std::string& entry = *entryIn;

  if (std::string os = base::AsciiLower(plugin.OSType); os != "both" && os != "linux") {
    return Fail(NewExitingError(
        kPluginFormatErr,
        fmt::format("Plugin ostype[{}] not suit for this system[{}], plugin.Url is [{}]",
                    plugin.OSType, "linux", url),
        Error("Plugin ostype not suit for this system")));
  }
  // An entry without an arch is offered to every machine, as "all" is.
  if (std::string a = base::AsciiLower(plugin.Arch); !a.empty() && a != "all" && a != arch) {
    return Fail(NewExitingError(
        kPluginFormatErr,
        fmt::format("Plugin arch[{}] not suit for this system[{}], plugin.Url is [{}]", plugin.Arch,
                    arch, url),
        Error("Plugin arch not suit for this system")));
  }
  if (!util::FileExist(entry)) {
    logger.Info("Cmd file not exist: ", entry);
    return Fail(NewExitingError(kPluginFormatErr,
                                fmt::format("Executable file not exist, {}.", entry),
                                Error("Cmd file not exist: " + entry)));
  }
  if (auto made = Chmod(entry, kEntryMode); !made) {
    return Fail(NewExitingError(
        kExecutablePermissionErr,
        fmt::format("Make plugin file executable err, plugin.Url is [{}], err is [{}]", url,
                    made.error().Message()),
        made.error()));
  }

  auto recorded = recordInstalledPlugin(plugin);
  if (!recorded) return Fail(recorded.error());
  std::string prePluginDir;
  if (recorded->replaced) {
    prePluginDir = pathutil::Join(pluginDir, recorded->replaced->Name, recorded->replaced->Version);
  }

  Fetched fetched;
  fetched.PluginName = config.Name;
  fetched.PluginVersion = config.Version;
  fetched.PluginType = config.PluginType();
  fetched.AddSysTag = config.AddSysTag;
  fetched.Entrypoint = entry;
  fetched.ExecutionTimeoutInSeconds = TimeoutSeconds(config.Timeout);
  fetched.EnvPluginDir = pathutil::Join(pluginDir, config.Name, config.Version);
  fetched.EnvPrePluginDir = prePluginDir;
  return fetched;
}

}  // namespace morvex::vyqpluginmanager
