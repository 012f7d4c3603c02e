#include "agent/update/update.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "agent/update/internal.h"
#include "base/context.h"
#include "base/path.h"
#include "base/zipfile.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/pathutil/pathutil.h"
#include "common/util/http_util.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::update {

using internal::Finally;
using internal::GetHooks;
using internal::Log;

namespace {

using namespace std::chrono_literals;

struct Waits {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
};
Waits& waits() {
  static Waits w;
  return w;
}

std::mutex hooksMu;
Hooks& CurrentHooks() {
  static Hooks h = DefaultHooks();
  return h;
}

std::string InfoText(const UpdateCheckResp& resp) {
  auto text = jsonutil::Write(jsonutil::ToValue(resp));
  return text ? *text : std::string();
}

bool IsHexMd5(const std::string& md5) {
  return md5.size() == 32 && md5.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

namespace internal {

Hooks GetHooks() {
  std::lock_guard lock(hooksMu);
  return CurrentHooks();
}

base::Result<void> TakeMarker(const std::string& reason, std::string& errmsg,
                              std::string& extrainfo) {
  std::string holder;
  if (isUpdating().CompareAndSwap(kNotUpdating, reason, &holder)) return {};
  errmsg = "Another update routine is running";
  extrainfo = "another updateReason is " + holder;
  return base::Fail(base::Error(errmsg));
}

void SendUpdateFailedEvent(const std::string& errmsg, const std::string& extrainfo,
                           const std::string& reason) {
  if (errmsg.empty()) return;
  metrics::GetUpdateFailedEvent({"errmsg", errmsg, "extrainfo", extrainfo, "updateReason", reason})
      .ReportEvent();
}

}  // namespace internal

const base::Error& ErrPreparationTimeout() {
  static const base::Error e("Updating preparation phase timeout");
  return e;
}
const base::Error& ErrUpdatorNotFound() {
  static const base::Error e("Updator is required but not found");
  return e;
}
const base::Error& ErrUpdatorNotExecutable() {
  static const base::Error e("Updator is not executable");
  return e;
}
const base::Error& ErrUpdateIsDisabled() {
  static const base::Error e("Updating is disabled");
  return e;
}

std::string AtomicText::Load() const {
  std::lock_guard lock(mu_);
  return value_;
}
void AtomicText::Store(std::string v) {
  std::lock_guard lock(mu_);
  value_ = std::move(v);
}
bool AtomicText::CompareAndSwap(const std::string& expected, std::string desired,
                                std::string* actual) {
  std::lock_guard lock(mu_);
  if (value_ != expected) {
    if (actual != nullptr) *actual = value_;
    return false;
  }
  value_ = std::move(desired);
  return true;
}

AtomicText& isUpdating() {
  static AtomicText t(kNotUpdating);
  return t;
}
base::AtomicBoolean& cpuIntensiveActionRunning() {
  static base::AtomicBoolean b;
  return b;
}
base::AtomicBoolean& criticalActionRunning() {
  static base::AtomicBoolean b;
  return b;
}

Hooks DefaultHooks() {
  Hooks h;
  h.now = [] { return base::SystemClock()->SteadyNow(); };
  h.wait = [](std::chrono::seconds d) {
    Waits& w = waits();
    std::unique_lock lock(w.mu);
    w.cv.wait_for(lock, d, [&] { return w.canceled; });
    return !w.canceled;
  };
  h.checkLocalDirectory = checkLocalDirectory;
  h.executeUpdateScript = executeUpdateScript;
  h.updatorTimeLimit = kUpdatorTimeLimit;
  return h;
}

void SetHooksForTest(Hooks hooks) {
  Hooks d = DefaultHooks();
  if (!hooks.now) hooks.now = d.now;
  if (!hooks.wait) hooks.wait = d.wait;
  if (!hooks.checkLocalDirectory) hooks.checkLocalDirectory = d.checkLocalDirectory;
  if (!hooks.executeUpdateScript) hooks.executeUpdateScript = d.executeUpdateScript;
  if (hooks.updatorTimeLimit == 0) hooks.updatorTimeLimit = d.updatorTimeLimit;
  std::lock_guard lock(hooksMu);
  CurrentHooks() = std::move(hooks);
}

void CancelWaits() {
  Waits& w = waits();
  std::lock_guard lock(w.mu);
  w.canceled = true;
  w.cv.notify_all();
}

std::string DurationText(base::Duration d) {
  using namespace std::chrono;
  if (d == 0ns) return "0s";
  std::string sign = d < 0ns ? "-" : "";
  auto ms = duration_cast<milliseconds>(d < 0ns ? -d : d).count();
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  auto h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

bool preparationTimedOut(base::SteadyTime start, base::Duration preparationTimeout) {
  if (preparationTimeout <= base::Duration::zero()) return false;
  return GetHooks().now() - start >= preparationTimeout;
}

base::Result<void> SafeBootstrapUpdate(base::Duration preparationTimeout,
                                       base::Duration maxDownloadTimeout) {
  base::SteadyTime start = GetHooks().now();
  if (!flagging::GetUpdatorBootstrapUpdate()) {
    Log().Info("Bootstrap updating has been disabled due to configuration");
    return {};
  }
  if (preparationTimedOut(start, preparationTimeout)) return base::Fail(ErrPreparationTimeout());
  return safeUpdate(start, preparationTimeout, maxDownloadTimeout, "Boot");
}

base::Result<void> SafeUpdate(base::Duration preparationTimeout, base::Duration maxDownloadTimeout,
                              const std::string& reason) {
  return safeUpdate(GetHooks().now(), preparationTimeout, maxDownloadTimeout, reason);
}

base::Result<void> safeUpdate(base::SteadyTime start, base::Duration preparationTimeout,
                              base::Duration maxDownloadTimeout, const std::string& reason) {
  const Hooks hooks = GetHooks();
  std::string errmsg, extrainfo;
  Finally sendEvent([&] { internal::SendUpdateFailedEvent(errmsg, extrainfo, reason); });
  const std::string prepText = "preparationTimeout=" + DurationText(preparationTimeout);
  auto timedOut = [&](const char* label) {
    if (!preparationTimedOut(start, preparationTimeout)) return false;
    errmsg = std::string(label) + " timeout: " + ErrPreparationTimeout().Message();
    extrainfo = prepText;
    return true;
  };

  // 1, 2: one routine at a time.
  if (auto taken = internal::TakeMarker(reason, errmsg, extrainfo); !taken) return taken;
  Finally release([] { isUpdating().Store(kNotUpdating); });

  // 3
  if (!flagging::GetUpdatorUpdate()) {
    Log().Info("Updating has been disabled due to configuration");
    return {};
  }
  // 4, 5: the updater of the running version must be there and executable.
  const std::string updator = GetUpdatorPathByCurrentProcess();
  struct stat st {};
  int statErr = ::stat(updator.c_str(), &st) == 0 ? 0 : errno;
  if (statErr == ENOENT || statErr == ENOTDIR) {
    base::Error err(fmt::format("{}: {} does not exist", ErrUpdatorNotFound().Message(), updator),
                    ErrUpdatorNotFound());
    Log().WithError(err).Error("Updating has been disabled due to updator not found");
    errmsg = err.Message();
    extrainfo = "updatorPath=" + updator;
    return base::Fail(err);
  }
  if (statErr != 0 || (st.st_mode & S_IXUSR) == 0) {
    base::Error err(
        fmt::format("{}: {} is not executable", ErrUpdatorNotExecutable().Message(), updator),
        ErrUpdatorNotExecutable());
    Log().WithError(err).Error("Updating has been disabled due to updator is not executable");
    errmsg = err.Message();
    extrainfo = "updatorPath=" + updator;
    return base::Fail(err);
  }
  // 6
  if (timedOut("after CheckFileIsExist")) return base::Fail(ErrPreparationTimeout());

  // 7: up to three checks, 5 s apart.
  base::Result<UpdateCheckResp> fetched = base::Fail(ErrPreparationTimeout());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      if (!hooks.wait(5s)) {
        fetched = base::Fail(base::ErrCanceled());
        break;
      }
      if (preparationTimedOut(start, preparationTimeout)) {
        fetched = base::Fail(ErrPreparationTimeout());
        break;
      }
    }
    fetched = FetchUpdateInfo();
    if (fetched) break;
    Log().WithError(fetched.error()).Error("Failed to check update");
    if (preparationTimedOut(start, preparationTimeout)) {
      fetched = base::Fail(ErrPreparationTimeout());
      break;
    }
  }
  if (!fetched) {
    errmsg = "FetchUpdateInfo err: " + fetched.error().Message();
    extrainfo = prepText;
    return base::Fail(fetched.error());
  }
  const UpdateCheckResp resp = *fetched;
  const std::optional<UpdateCheckResp> info = resp;
  // 8
  if (resp.NeedUpdate == 0) return {};
  // 9
  if (timedOut("after FetchUpdateInfo")) return base::Fail(ErrPreparationTimeout());

  // 10
  const std::string& url = resp.Info.Url;
  auto version = ExtractVersionStringFromURL(url);
  if (!version) {
    errmsg = "ExtractVersionStringFromURL error: " + version.error().Message();
    extrainfo = "packageURL=" + url;
    Log()
        .WithField("updateInfo", InfoText(resp))
        .WithField("packageURL", url)
        .WithError(version.error())
        .Error("Failed to extract package version from URL");
    return base::Fail(version.error());
  }
  // 11
  if (auto local = hooks.checkLocalDirectory(*version); local) {
    return hooks.executeUpdateScript(*local);
  } else {
    Log().WithError(local.error()).Error("Check local directory failed");
  }
  // 12
  if (timedOut("after checkLocalDirectory")) return base::Fail(ErrPreparationTimeout());

  // 13
  auto temp = pathutil::GetTempPath();
  if (!temp) {
    errmsg = "GetTempPath error: " + temp.error().Message();
    return base::Fail(temp.error());
  }
  // 15: the download's limit.
  base::Duration downloadTimeout = base::Duration::zero();
  if (preparationTimeout > base::Duration::zero()) {
    base::Duration used = hooks.now() - start;
    if (used >= preparationTimeout) {
      timedOut("after GetTempPath");
      return base::Fail(ErrPreparationTimeout());
    }
    downloadTimeout = std::min(preparationTimeout - used, maxDownloadTimeout) - 5s;
    // Zero would mean no limit at all.
    if (downloadTimeout <= base::Duration::zero()) {
      errmsg = "downloadTimeout < 0 error: " + ErrPreparationTimeout().Message();
      extrainfo = prepText;
      return base::Fail(ErrPreparationTimeout());
    }
  }
  // 14, 16: the package goes into a directory of this run that only the agent can enter.
  const std::string packageName = "morvex_pellon_" + resp.Info.Md5 + ".zip";
  std::string packageDir;
  Finally removeDir([&] {
    if (!packageDir.empty()) (void)path::RemoveAll(packageDir);
  });
  std::string packagePath = path::Join(*temp, packageName);
  auto downloadFailed = [&](const base::Error& err) {
    Log()
        .WithField("updateInfo", InfoText(resp))
        .WithField("targetSavePath", packagePath)
        .WithError(err)
        .Error("Failed to download update package");
    errmsg = "DownloadPackage error: " + err.Message();
    extrainfo = fmt::format("url={}&tempsavepath={}&downloadtimeout={}", url, packagePath,
                            DurationText(downloadTimeout));
    ReportDownloadPackageFailed(err, info,
                                {{"targetSavePath", jsonutil::Value::String(packagePath)}});
    return base::Fail(IsTimeoutBeforeReply(err) ? ErrPreparationTimeout() : err);
  };
  if (!IsHexMd5(resp.Info.Md5)) {
    return downloadFailed(base::Error("invalid md5 in update info: " + resp.Info.Md5));
  }
  std::string dirTemplate = path::Join(*temp, "morvex_pellon_update.XXXXXX");
  if (::mkdtemp(dirTemplate.data()) == nullptr) {
    return downloadFailed(base::Error::FromErrno("mkdtemp " + dirTemplate));
  }
  packageDir = dirTemplate;
  packagePath = path::Join(packageDir, packageName);
  auto downloadTimeoutMs = std::chrono::ceil<std::chrono::milliseconds>(downloadTimeout);
  if (auto got = util::HttpDownloadWithTimeout(url, packagePath, downloadTimeoutMs); !got) {
    return downloadFailed(got.error());
  }
  // 17
  Log().Infof("Package downloaded from {} to {}", url, packagePath);
  // 18
  if (timedOut("after DownloadPackage")) return base::Fail(ErrPreparationTimeout());

  // 19: checked and unpacked with the CPU-intensive flag set; the package goes afterwards.
  auto prepared = [&]() -> base::Result<std::string> {
    cpuIntensiveActionRunning().Set();
    Finally clearFlag([] { cpuIntensiveActionRunning().Clear(); });
    auto result = [&]() -> base::Result<std::string> {
      if (auto same = CompareFileMD5(packagePath, resp.Info.Md5); !same) {
        Log()
            .WithField("updateInfo", InfoText(resp))
            .WithField("downloadedPackagePath", packagePath)
            .WithError(same.error())
            .Error("Inconsistent checksum of update package");
        errmsg = "CompareFileMD5 error: " + same.error().Message();
        extrainfo =
            fmt::format("downloadedPackagePath={}&md5InUpdateInfo={}", packagePath, resp.Info.Md5);
        ReportCheckMD5Failed(same.error(), info,
                             {{"downloadedPackagePath", jsonutil::Value::String(packagePath)}});
        return base::Fail(same.error());
      }
      Log().Infof("Package checksum matched with {}", resp.Info.Md5);
      if (timedOut("after CompareFileMD5")) return base::Fail(ErrPreparationTimeout());

      auto installDir = GetInstallDirByCurrentProcess();
      const std::string dest = installDir ? *installDir : std::string(kDefaultInstallDir);
      if (auto removed = RemoveOldVersion(dest); !removed) {
        Log()
            .WithField("destinationDir", dest)
            .WithError(removed.error())
            .Warn("Failed to clean old versions, but not abort updating process");
      }
      if (timedOut("after RemoveOldVersion")) return base::Fail(ErrPreparationTimeout());

      if (auto unzipped = zipfile::UnzipContext(base::Context(), packagePath, dest, true);
          !unzipped) {
        errmsg = "ExtractPackage error: " + unzipped.error().Message();
        extrainfo = fmt::format("destinationDir={}&downloadedPackagePath={}", dest, packagePath);
        Log()
            .WithField("updateInfo", InfoText(resp))
            .WithField("downloadedPackagePath", packagePath)
            .WithField("destinationDir", dest)
            .WithError(unzipped.error())
            .Error("Failed to extract update package");
        ReportExtractPackageFailed(unzipped.error(), info,
                                   {{"downloadedPackagePath", jsonutil::Value::String(packagePath)},
                                    {"destinationDir", jsonutil::Value::String(dest)}});
        return base::Fail(unzipped.error());
      }
      Log().Infof("Package extracted to {}", dest);
      if (timedOut("after ExtractPackage")) return base::Fail(ErrPreparationTimeout());

      const std::string executable = GetAgentPathByVersion(*version);
      if (auto valid = ValidateExecutable(executable); !valid) {
        errmsg = "GetAgentPathByVersion error: " + valid.error().Message();
        extrainfo = fmt::format("packageURL={}&executablePath={}", url, executable);
        Log()
            .WithField("updateInfo", InfoText(resp))
            .WithField("packageURL", url)
            .WithError(valid.error())
            .Error("Invalid agent executable downloaded from responded URL");
        ReportValidateExecutableFailed(valid.error(), info,
                                       {{"packageURL", jsonutil::Value::String(url)},
                                        {"executablePath", jsonutil::Value::String(executable)}});
        return base::Fail(valid.error());
      }
      if (timedOut("after ValidateExecutable")) return base::Fail(ErrPreparationTimeout());
      return GetUpdateScriptPathByVersion(*version);
    }();
    if (::unlink(packagePath.c_str()) != 0 && errno != ENOENT) {
      auto err = base::Error::FromErrno("remove " + packagePath);
      errmsg = "RemoveUpdatePackage error: " + err.Message();
      extrainfo = fmt::format("downloadedPackagePath={}&packageURL={}", packagePath, url);
      Log()
          .WithField("updateInfo", InfoText(resp))
          .WithField("downloadedPackagePath", packagePath)
          .WithError(err)
          .Error("Failed to clean downloaded update package");
    } else {
      Log().Infof("Clean downloaded update package {}", packagePath);
    }
    return result;
  }();
  if (!prepared) return base::Fail(prepared.error());
  // 20
  if (timedOut("after updateScriptPath")) return base::Fail(ErrPreparationTimeout());
  // 21
  Log().Infof("Update script of new version is {}", *prepared);
  return hooks.executeUpdateScript(*prepared);
}

}  // namespace morvex::update
