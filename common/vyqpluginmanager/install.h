// The install half of the plug-in library (package vyqpluginmanager): the plug-in directory
// PLUGINDIR, the machine's architecture word, the server's plug-in list and the install of
// a package from the server. Shared by the agent and the plug-in manager program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "common/vyqpluginmanager/plugin_info.h"

namespace morvex::vyqpluginmanager {

// PLUGINDIR, the base of every path the install writes: set once at start-up to the shared
// plug-in directory. Empty until then; an install with it empty fails.
std::string PLUGINDIR();
void SetPLUGINDIR(std::string dir);

// Whether a name or version may stand as one directory or file name: non-empty, no "/" or
// NUL, not "." or "..". Every plug-in name and version that becomes part of a path is
// checked with it before anything is touched.
bool IsOnePathComponent(std::string_view s);

// versionDir joined with runPath and cleaned as text, when that lies inside versionDir (a
// leading "/" stays inside, "../" may not lead out, a NUL is refused); none otherwise.
std::optional<std::string> EntryPointIn(const std::string& versionDir, const std::string& runPath);

// The most a package's JSON file ("config.json", "qorv-commander.json") may hold.
inline constexpr size_t kMaxManifestSize = 1 << 20;

// The architecture word under which this machine asks for packages ("arm", "x86", "x64" or
// "unknown") and the raw machine name it came from (trimmed, lower-cased).
struct ArchWord {
  std::string arch;
  std::string rawArch;
};
ArchWord GetArch();

// The server's plug-in list: request and reply.
struct PluginListRequest {
  std::string OsType;
  std::string PluginName;
  std::string Version;
  std::string PluginType;
  std::string Arch;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("osType", &PluginListRequest::OsType),
                           Field("pluginName", &PluginListRequest::PluginName),
                           Field("version", &PluginListRequest::Version),
                           Field("pluginType", &PluginListRequest::PluginType),
                           Field("arch", &PluginListRequest::Arch));
  }
};

struct PluginListResponse {
  int Code = 0;
  std::string RequestId;
  std::string InstanceId;
  std::vector<PluginInfo> PluginList;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("code", &PluginListResponse::Code),
                           Field("requestId", &PluginListResponse::RequestId),
                           Field("instanceId", &PluginListResponse::InstanceId),
                           Field("pluginList", &PluginListResponse::PluginList));
  }
};

// The packages the server offers for a name and version (empty: all), asking with the
// machine's architecture word when withArch is set: POST "/tarsk/api/v1/plugin/list",
// 5 s each, at most 3 tries 3 s apart.
base::Result<std::vector<PluginInfo>> getPackageInfo(const std::string& name,
                                                     const std::string& version, bool withArch);

// What an install made.
struct Fetched {
  std::string PluginName;
  std::string PluginVersion;
  std::string PluginType;
  bool AddSysTag = false;
  std::string Entrypoint;
  int ExecutionTimeoutInSeconds = 60;
  std::string EnvPluginDir;
  std::string EnvPrePluginDir;
};

// A timeout text as a decimal number of seconds (an optional sign and digits), none where it
// is not one; TimeoutSeconds gives 60 there.
std::optional<int> ParseSeconds(std::string_view text);
int TimeoutSeconds(std::string_view text);

// Installs the server's package for the record into PLUGINDIR/name/version and records it
// in the plug-in database; the record takes the package's heartbeat interval, type and
// system-tag switch. A limit above zero bounds the download, its pauses and the unpacking.
// A failure is an error carrying its exit code (ExitCode); nothing written is undone.
base::Result<Fetched> installFromOnline(PluginInfo& plugin, std::chrono::milliseconds limit,
                                        const std::string& arch);

// What recordInstalledPlugin did: the key the record went under and the record of the name
// it overwrote (none when the record is new).
struct RecordedInstall {
  int64_t key = -1;
  std::optional<PluginInfo> replaced;
};

// Records an installed package in one open of the plug-in database (whose lock keeps other
// installs of the name out meanwhile, so they never leave two records of it): the first record
// of the name is deleted when it is marked removed; the first remaining one is overwritten
// (adjust(existing, plugin) first takes over what the new record keeps of it), else the record
// goes under the next key. Failures are ExitingErrors: 241 "Load installed_plugins err: ..." for
// the open and the read, 242 "Update installed_plugins file err: ..." for the writes.
base::Result<RecordedInstall> recordInstalledPlugin(
    PluginInfo& plugin,
    const std::function<void(const PluginInfo& existing, PluginInfo& plugin)>& adjust = {});

// Tests only: the pause between two tries of the list request or of a download (3 s; a
// negative value restores it), and the mode change of the entry point (an empty function
// restores chmod).
void SetRetryPauseForTest(std::chrono::milliseconds pause);
void SetChmodForTest(std::function<base::Result<void>(const std::string& path, mode_t mode)> fn);

}  // namespace morvex::vyqpluginmanager
