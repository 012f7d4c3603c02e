// "--exec": finds the plug-in the caller names (installed, or on the server and installed
// first), runs its entry point and, afterwards, reports the status to the server. Also the
// steps that running from a package file shares: the look-up of an installed version, the
// run with its reports, and the metrics event of an execution.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "pluginmanager/executor.h"
#include "pluginmanager/options.h"

namespace morvex::pluginmanager {

// Where the plug-in of a run came from (the metrics event's resource).
inline constexpr std::string_view kResourceLocalInstalled = "LocalInstalled";
inline constexpr std::string_view kResourceOnline = "Online";
inline constexpr std::string_view kResourceLocalFile = "LocalFile";

// The "agent.plugin.execute" event of one execution, sent synchronously when it goes out of
// scope: declare it before any lock of the operation, so that it is sent after their
// release. Name and version start as requested, the type as "Once".
class ExecuteEvent {
 public:
  ExecuteEvent(std::string pluginName, std::string pluginVersion, std::string resource,
               std::string localArch);
  ~ExecuteEvent();
  ExecuteEvent(const ExecuteEvent&) = delete;
  ExecuteEvent& operator=(const ExecuteEvent&) = delete;

  void SetFetched(const vyqpluginmanager::Fetched& fetched);
  void SetResource(std::string_view resource);
  // The operation's final exit code and error-code name.
  void SetResult(int exitCode, std::string errorCode);

  // errProcess(function, code, err, tip), keeping its code and name as the result; returns
  // the code and err, ready to be returned by the operation.
  std::pair<int, std::optional<base::Error>> Fail(std::string_view function, int code,
                                                  const std::optional<base::Error>& err,
                                                  std::string_view tip);
  // Fail with the code, cause and message of an error from the plug-in library (an
  // ExitingError; an error without a code counts as 246).
  std::pair<int, std::optional<base::Error>> Fail(std::string_view function,
                                                  const base::Error& exiting);

 private:
  std::string name_, version_, type_, resource_, arch_;
  int exitCode_ = 0;
  std::string errorCode_;
};

// The first record in key order that is not removed, has exactly this name and, unless
// version is empty, exactly this version; none when there is none.
base::Result<std::optional<vyqpluginmanager::PluginInfo>> getLocalPluginInfo(
    const std::string& name, const std::string& version);

// The installed plug-in ready to run. Errors carry their exit code (ExitCode): 241 when the
// database cannot be read, 234 (cause ErrPackageNotFound) when nothing is installed.
base::Result<vyqpluginmanager::Fetched> queryFromLocalOnly(const std::string& name,
                                                           const std::string& version);

// The server's best entry for name and version (empty: any) on a machine of arch: of the
// entries with exactly this name whose arch is empty, "all" (any case) or arch, the first
// of the highest version; and the archs of the entries that did not match.
struct OnlinePluginInfo {
  std::optional<vyqpluginmanager::PluginInfo> best;
  std::vector<std::string> unmatchedArchs;
};
base::Result<OnlinePluginInfo> getOnlinePluginInfo(const std::string& name,
                                                   const std::string& version,
                                                   const std::string& arch);

// The installed copy (when the server's best entry has the same version, or none) or the
// server's entry (when its version differs, higher or lower, or nothing is installed).
// Errors carry their exit code: 241, 243 (also with an installed copy), 234.
base::Result<std::variant<vyqpluginmanager::Fetched, vyqpluginmanager::PluginInfo>>
queryFromOnlineOrLocal(const ExecFetchOptions& options, const std::string& arch);

// The error of a parameter text that SplitArgs refuses: exit code 246, cause err.
base::Error InvalidParams(const base::Error& err);

// Runs the fetched plug-in with args (split from params before anything was installed) and
// params' other settings (the time-out option or its own, PLUGIN_DIR and PRE_PLUGIN_DIR in
// the environment) on this program's standard streams, then reports:
// from a package file (kResourceLocalFile) every run, a persistent plug-in checked with
// "--status", any other "ONCE_INSTALLED", both with an empty system tag type; from the
// server (kResourceOnline) the same with the system tag type "add" (AddSysTag), "remove"
// (a replaced version) or empty; from an installed copy only a persistent plug-in run with
// one of NEED_REFRESH_STATUS_API, with an empty system tag type. The run's result
// unchanged by the reports.
ExecuteResult runFetched(const vyqpluginmanager::Fetched& fetched, const ExecuteParams& params,
                         const std::vector<std::string>& args, std::string_view resource);

// "--exec" without "--file": installed copy only with Local, else the choice of
// queryFromOnlineOrLocal, installing the server's entry first when that version is
// missing; the plug-in lock is held shared for the whole operation.
std::pair<int, std::optional<base::Error>> executePluginOnlineOrLocal(
    const ExecFetchOptions& options, const ExecuteParams& params);

}  // namespace morvex::pluginmanager
