// The exit-code table of the plug-in side (package vyqpluginmanager): the codes 232 to 247
// with their names, and ExitingError, the error that carries one of them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::vyqpluginmanager {

inline constexpr int kLockingErr = 232;
inline constexpr int kCheckEndpointFail = 233;
inline constexpr int kPackageNotFound = 234;
inline constexpr int kPackageFormatErr = 235;
inline constexpr int kUnzipErr = 236;
inline constexpr int kUnmarshalErr = 237;
inline constexpr int kPluginFormatErr = 238;
inline constexpr int kMd5CheckFail = 239;
inline constexpr int kDownloadFail = 240;
inline constexpr int kLoadInstalledPluginsErr = 241;
inline constexpr int kDumpInstalledPluginsErr = 242;
inline constexpr int kGetOnlinePackageInfoErr = 243;
inline constexpr int kExecutablePermissionErr = 244;
inline constexpr int kRemoveFileErr = 245;
inline constexpr int kExecuteFailedErr = 246;
inline constexpr int kExecuteTimeoutErr = 247;

// Code to name ("LOCKING_ERR" ... "EXECUTE_TIMEOUT_ERR").
const std::map<int, std::string_view>& ErrorStrMap();

// "Could not found package".
const base::Error& ErrPackageNotFound();

// The exit code an error carries: the detail of a base::Error whose message is the
// ExitingError's message and whose cause is its cause.
class ExitingError final : public base::ErrorDetail {
 public:
  explicit ExitingError(int exitCode) : exitCode_(exitCode) {}
  int ExitCode() const { return exitCode_; }

 private:
  int exitCode_;
};

// An error with an exit code, a message and optionally a cause.
base::Error NewExitingError(int exitCode, std::string message);
base::Error NewExitingError(int exitCode, std::string message, base::Error cause);

// The code of the first ExitingError on err's chain.
std::optional<int> ExitCode(const base::Error& err);

}  // namespace morvex::vyqpluginmanager
