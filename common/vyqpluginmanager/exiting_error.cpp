#include "common/vyqpluginmanager/exiting_error.h"

namespace morvex::vyqpluginmanager {

const std::map<int, std::string_view>& ErrorStrMap() {
  static const std::map<int, std::string_view> kMap = {
      {kLockingErr, "LOCKING_ERR"},
      {kCheckEndpointFail, "CHECK_ENDPOINT_FAIL"},
      {kPackageNotFound, "PACKAGE_NOT_FOUND"},
      {kPackageFormatErr, "PACKAGE_FORMAT_ERR"},
      {kUnzipErr, "UNZIP_ERR"},
      {kUnmarshalErr, "UNMARSHAL_ERR"},
      {kPluginFormatErr, "PLUGIN_FORMAT_ERR"},
      {kMd5CheckFail, "MD5_CHECK_FAIL"},
      {kDownloadFail, "DOWNLOAD_FAIL"},
      {kLoadInstalledPluginsErr, "LOAD_INSTALLEDPLUGINS_ERR"},
      {kDumpInstalledPluginsErr, "DUMP_INSTALLEDPLUGINS_ERR"},
      {kGetOnlinePackageInfoErr, "GET_ONLINE_PACKAGE_INFO_ERR"},
      {kExecutablePermissionErr, "EXECUTABLE_PERMISSION_ERR"},
      {kRemoveFileErr, "REMOVE_FILE_ERR"},
      {kExecuteFailedErr, "EXECUTE_FAILED_ERR"},
      {kExecuteTimeoutErr, "EXECUTE_TIMEOUT_ERR"},
  };
  return kMap;
}

const base::Error& ErrPackageNotFound() {
  static const base::Error kErr("Could not found package");
  return kErr;
}

base::Error NewExitingError(int exitCode, std::string message) {
  return base::Error::WithDetail(std::move(message), std::make_shared<ExitingError>(exitCode));
}

base::Error NewExitingError(int exitCode, std::string message, base::Error cause) {
  return base::Error::WithDetail(std::move(message), std::make_shared<ExitingError>(exitCode),
                                 std::move(cause));
}

std::optional<int> ExitCode(const base::Error& err) {
  if (const auto* e = err.As<ExitingError>()) return e->ExitCode();
  return std::nullopt;
}

}  // namespace morvex::vyqpluginmanager
