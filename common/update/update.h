// Package update (common/update): what the agent and the updater program share about new
// versions: the update-check exchange with the server, the installation paths, the version
// named by a package URL, the package checksum, the removal of old version directories, the
// ELF check of a new agent executable and the failure reports sent to the server. Depends on
// base and common only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/clientreport/clientreport.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::update {

// The body of the update-check request.
struct UpdateCheckReport {
  std::string Os;
  std::string Arch;
  std::string OsVersion;
  std::string AppId;
  std::string AppVersion;
  std::string KernelVersion;
  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("os", &UpdateCheckReport::Os),
                           Field("arch", &UpdateCheckReport::Arch),
                           Field("os_version", &UpdateCheckReport::OsVersion),
                           Field("app_id", &UpdateCheckReport::AppId),
                           Field("app_version", &UpdateCheckReport::AppVersion),
                           Field("kernel_version", &UpdateCheckReport::KernelVersion));
  }
};

struct UpdateInfo {
  std::string FileName;
  std::string Md5;
  std::string Url;
  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("file_name", &UpdateInfo::FileName),
                           Field("md5", &UpdateInfo::Md5), Field("url", &UpdateInfo::Url));
  }
};

// The server's answer to an update check.
struct UpdateCheckResp {
  int64_t Flag = 0;
  std::string InstanceId;
  int64_t NeedUpdate = 0;  // non-zero: a newer version is to be installed
  int64_t NextInterval = 0;
  UpdateInfo Info;
  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(Field("flag", &UpdateCheckResp::Flag),
                           Field("instanceId", &UpdateCheckResp::InstanceId),
                           Field("need_update", &UpdateCheckResp::NeedUpdate),
                           Field("next_interval", &UpdateCheckResp::NextInterval),
                           Field("update_info", &UpdateCheckResp::Info));
  }
};

inline constexpr std::string_view kUpdateCheckPath = "/tarsk/api/v1/update/update_check";
inline constexpr std::string_view kDefaultInstallDir = "/usr/local/share/morvex-pellon";

const base::Error& ErrInvalidELF();
const base::Error& ErrELFUnsupportedOSABI();
const base::Error& ErrELFUnsupportedArchitecture();

// One update-check request (5 s, no retry). A transport or status error is returned as it is;
// a body that is not JSON gives "invalid json".
base::Result<UpdateCheckResp> FetchUpdateInfo();

// P, the parent of the running executable's directory (absolute, cleaned).
base::Result<std::string> GetInstallDirByCurrentProcess();
// install dir (or kDefaultInstallDir) / version / "morvex-service" and "update_install".
std::string GetAgentPathByVersion(const std::string& version);
std::string GetUpdateScriptPathByVersion(const std::string& version);
// The running executable's absolute directory / "morvex_pellon_update".
std::string GetUpdatorPathByCurrentProcess();

// The text before the single "_" of the URL's last "/"-separated piece, which must be a
// four-part version (versionutil::IsFourPartVersion) as it becomes a directory name; else
// "invalid url:" + URL.
base::Result<std::string> ExtractVersionStringFromURL(const std::string& url);

// The file's MD5 against the expected hex digest, letter case ignored.
base::Result<void> CompareFileMD5(const std::string& path, const std::string& expected);

// Removes the version directories of installDir older than the running version; entries that
// are links, files or other names are kept, and a failed removal is logged and skipped.
base::Result<void> RemoveOldVersion(const std::string& installDir);

// Checks that the file is an ELF executable this host can run (System V or Linux ABI; i386 on
// a 32-bit x86 host, i386 or x86-64 elsewhere).
base::Result<void> ValidateExecutable(const std::string& path);

// The failure context of a report: texts or numbers.
using FailureContext = std::map<std::string, jsonutil::Value>;

void ReportDownloadPackageFailed(const base::Error& err, const std::optional<UpdateCheckResp>& info,
                                 FailureContext context);
void ReportCheckMD5Failed(const base::Error& err, const std::optional<UpdateCheckResp>& info,
                          FailureContext context);
void ReportExtractPackageFailed(const base::Error& err, const std::optional<UpdateCheckResp>& info,
                                FailureContext context);
void ReportValidateExecutableFailed(const base::Error& err,
                                    const std::optional<UpdateCheckResp>& info,
                                    FailureContext context);
// The report of a failed program run: the type gets a suffix from the error, and an exit
// status adds "exitcode" to the context unless it is there.
void reportExecutingFailure(const std::string& failureType, const base::Error& err,
                            const std::optional<UpdateCheckResp>& info, FailureContext context);

// Whether a download failed on its time limit before the reply's head arrived.
bool IsTimeoutBeforeReply(const base::Error& err);

// The report type suffixes, for the callers' own logs and the tests.
std::string DownloadFailureSuffix(const base::Error& err);
std::string ExecutingFailureSuffix(const base::Error& err, std::optional<int>* exitCode);

// Tests only: the version RemoveOldVersion compares with (empty: the build's).
void SetOwnVersionForTest(const std::string& version);

}  // namespace morvex::update
