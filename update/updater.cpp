#include "update/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/curl.h"
#include "base/executil.h"
#include "base/zipfile.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/qzuread/qzuread.h"
#include "common/update/update.h"
#include "common/util/envutil/envutil.h"
#include "common/util/http_util.h"
#include "update/lock.h"
#include "update/options.h"

namespace morvex::update {
namespace {

constexpr std::string_view kVersion = MORVEX_AGENT_VERSION;
constexpr std::string_view kGitHash = MORVEX_GIT_HASH;

// A download that receives nothing for this long has stalled: it would hold the lock for
// ever, and every later updater would end as "another instance".
std::atomic<int64_t> downloadIdleLimitMs{5 * 60 * 1000};

// The most of a script's output kept for the log; the rest is read and dropped.
constexpr size_t kScriptOutputLimit = 1 << 20;

log::Logger& Log() { return log::GetLogger(); }

// A starter may leave any of the standard descriptors closed: the first file opened would
// then take its number, and what is printed would land in it.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    // open gives the lowest free number, which is fd unless a lower one is also closed (it
    // was handled first).
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void PrintUsage(const std::string& program) { std::cerr << UsageText(program) << std::flush; }

int InvalidOptions(std::string_view why, const std::string& program) {
  std::cerr << "Invalid options: " << why << std::endl;
  PrintUsage(program);
  return 1;
}

int Failed(std::string_view what, const base::Error& err) {
  Log().WithError(err).Error(what);
  std::cerr << "Error: " << err.Message() << std::endl;
  return 1;
}

std::string DownloadFileName(const std::string& version) {
  return fmt::format("morvex-pellon_{}.zip", version);
}

}  // namespace

base::Result<void> doCheckUpdate() {
  auto info = FetchUpdateInfo();
  if (!info) {
    Log().Error("UpdateCheck error: " + info.error().Message());
    return base::Fail(info.error());
  }
  if (info->NeedUpdate != 0) {
    Log().Info("CheckUpdate:url=" + info->Info.Url + " md5=" + info->Info.Md5);
    return doUpdate(info->Info.Url, info->Info.Md5, "");
  }
  Log().Info("UpdateCheck: No Need to Update");
  return {};
}

base::Result<void> doUpdate(const std::string& url, const std::string& md5,
                            const std::string& version) {
  std::string target = version;
  if (target.empty()) {
    auto fromURL = ExtractVersionStringFromURL(url);
    if (!fromURL) return base::Fail(fromURL.error());
    target = *fromURL;
  }

  const std::string package = DownloadFileName(target);
  if (auto got =
          util::HttpDownloadWithTimeout(url, package, std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(downloadIdleLimitMs.load()));
      !got) {
    return base::Fail(got.error());
  }
  if (auto same = CompareFileMD5(package, md5); !same) return base::Fail(same.error());

  auto dir = GetInstallDirByCurrentProcess();
  const std::string installDir = dir ? *dir : std::string(kDefaultInstallDir);
  if (auto removed = RemoveOldVersion(installDir); !removed) {
    Log()
        .WithError(removed.error())
        .Warnf("Failed to clean old versions in {}, but not abort updating process", installDir);
  }
  if (auto unpacked = zipfile::Unzip(package, installDir, true); !unpacked) {
    return base::Fail(unpacked.error());
  }
  const std::string versionDir = installDir + "/" + target;
  if (auto valid = ValidateExecutable(versionDir + "/morvex-service"); !valid) {
    return base::Fail(valid.error());
  }
  if (auto installed = doInstall(versionDir + "/update_install"); !installed) return installed;
  Log().Infof("Successfully update from {}", url);
  return {};
}

base::Result<void> doInstall(const std::string& scriptPath) {
  Log().Infof("Executing update script {}", scriptPath);
  if (auto ran = ExecuteUpdateScript(scriptPath); !ran) {
    reportExecutingFailure("ExecuteUpdateScriptFailed", ran.error(), std::nullopt,
                           {{"updateScriptPath", jsonutil::Value::String(scriptPath)}});
    return ran;
  }
  Log().Infof("Successfully execute update script {}", scriptPath);
  return {};
}

base::Result<void> ExecuteUpdateScript(const std::string& scriptPath) {
  // The path is given to programs as a path: one that does not start with "/" gets "./", so
  // that neither a search of PATH nor an option parser ever sees it.
  const std::string path =
      !scriptPath.empty() && scriptPath[0] != '/' ? "./" + scriptPath : scriptPath;
  if (auto chmod = executil::Command("chmod", {"+x", path}).Run(); !chmod) {
    Log().Error("Failed to add executable permission for update script: " +
                chmod.error().Message());
  }

  executil::Cmd script;
  script.Path = path;
  script.Args = {scriptPath};
  script.ShellOnNoExec = true;
  script.CaptureLimit = kScriptOutputLimit;
  // The script may start the new agent, which keeps the output pipe open for good.
  script.StopReadingAtExit = true;
  std::string output;
  auto ran = script.CombinedOutput(output);
  Log().Info("Update script executed: " + output);
  if (!ran) {
    Log().Error("Update script executed. err: " + ran.error().Message());
    return ran;
  }
  return {};
}

int Main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  curl::InitCurlOnce();
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "morvex_pellon_update";
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.push_back(program);

  auto parsed = parseOptions(args);
  if (!parsed) {
    std::cerr << parsed.error().Message() << "\n";
    PrintUsage(program);
    std::cout << parsed.error().Message() << std::endl;
    return 2;
  }
  const Options& opts = *parsed;
  if (opts.GetHelp) {
    PrintUsage(program);
    return 0;
  }
  if (opts.GetVersion) {
    std::cout << kVersion << std::endl;
    return 0;
  }
  if (opts.GetGitHash) {
    std::cout << kGitHash << std::endl;
    return 0;
  }

  log::InitLog("morvex_pellon_update.log", "", false);
  Log().Infof("Starting...... version: {} githash: {}", kVersion, kGitHash);

  SingleAppLock lock = SingleAppLock::Take(LockPath());
  switch (lock.GetOutcome()) {
    case SingleAppLock::Outcome::kBusy:
      std::cerr << "Error: another instance of the app is already running" << std::endl;
      return 1;
    case SingleAppLock::Outcome::kFailed:
      Log().Warn("Running without the single-instance lock: " + lock.Reason());
      break;
    case SingleAppLock::Outcome::kLocked:
      break;
  }

  flagging::InitConfig(Log());
  envutil::ClearExecErrDot();
  apiserver::InstallDefaultProviders(flagging::GetApiserverTryPreset);
  apiserver::SetCheckQzuRegionFunc(qzuread::CheckQzuRegionByRegionID);

  const bool check = opts.CheckUpdate, force = opts.ForceUpdate, local = !opts.LocalInstall.empty();
  const int jobs = int(check) + int(force) + int(local);
  if (jobs > 1) {
    return InvalidOptions("specified options in conflict", program);
  }
  if (check) {
    if (auto done = doCheckUpdate(); !done) {
      return Failed("Failed to check or update agent", done.error());
    }
  } else if (force) {
    if (opts.ForceUpdateURL.empty()) {
      return InvalidOptions(
          "-f/--force_update option needs specifying update package URL via --url option", program);
    }
    if (opts.ForceUpdateMD5.empty()) {
      return InvalidOptions(
          "-f/--force_update option needs specifying MD5 checksum of update package via --md5 "
          "option",
          program);
    }
    Log().Infof("Force update: url={}, md5={}", opts.ForceUpdateURL, opts.ForceUpdateMD5);
    if (auto done = doUpdate(opts.ForceUpdateURL, opts.ForceUpdateMD5, ""); !done) {
      return Failed("Failed to perform force updating", done.error());
    }
  } else if (local) {
    if (auto done = doInstall(opts.LocalInstall); !done) {
      return Failed("Failed to execute update script", done.error());
    }
  } else {
    PrintUsage(program);
  }
  lock.Release();
  return 0;
}

void SetDownloadIdleLimitForTest(std::chrono::milliseconds limit) {
  downloadIdleLimitMs = limit.count();
}

}  // namespace morvex::update
