// Upgrades and rollbacks to a version already unpacked in the install dir, and the check of
// its files against the hash file the package carries.
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/update/internal.h"
#include "agent/update/update.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/path.h"
#include "common/flagging/flagging.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/versionutil/versionutil.h"

namespace morvex::update {

using internal::Finally;
using internal::GetHooks;
using internal::Log;

namespace {

constexpr const char* kUpdateScript = "update_install";
// A hash file lists the few files of one version.
constexpr std::size_t kMaxHashFile = 1 << 20;

// A key names a file inside the version dir: relative, without empty or ".." components.
bool IsInsideKey(const std::string& key) {
  if (key.empty() || key.front() == '/') return false;
  for (size_t start = 0; start <= key.size();) {
    size_t slash = std::min(key.find('/', start), key.size());
    std::string_view part(key.data() + start, slash - start);
    if (part.empty() || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The file's MD5 against the expected one; only a regular file is read.
base::Result<void> CompareListedFile(const std::string& versionDir, const std::string& key,
                                     const std::string& md5) {
  if (!IsInsideKey(key)) return base::Fail(base::Error("file name leaves the version dir"));
  const std::string file = path::Join(versionDir, key);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno("stat " + file));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error(file + " is not a regular file"));
  return CompareFileMD5(file, md5);
}

}  // namespace

base::Result<void> UpgradeWithLocalDir(const std::string& version, const std::string& reason) {
  if (!flagging::GetUpdatorUpdate()) {
    Log().Info("Updating has been disabled due to configuration");
    return base::Fail(ErrUpdateIsDisabled());
  }
  return updateWithLocalDir(version, reason);
}

base::Result<void> updateWithLocalDir(const std::string& version, const std::string& reason) {
  const Hooks hooks = GetHooks();
  std::string errmsg, extrainfo;
  Finally sendEvent([&] { internal::SendUpdateFailedEvent(errmsg, extrainfo, reason); });
  if (auto taken = internal::TakeMarker(reason, errmsg, extrainfo); !taken) return taken;
  Finally release([] { isUpdating().Store(kNotUpdating); });
  auto script = hooks.checkLocalDirectory(version);
  if (!script) {
    Log().WithError(script.error()).Error("Check local directory failed");
    return base::Fail(script.error());
  }
  (void)hooks.executeUpdateScript(*script);
  return {};
}

base::Result<std::string> checkLocalDirectory(const std::string& version) {
  const log::Entry logger =
      Log().WithField("phase", "CheckLocalDirectory").WithField("targetVersion", version);
  auto found = GetInstallDirByCurrentProcess();
  const std::string installDir = found ? *found : std::string(kDefaultInstallDir);

  std::error_code ec;
  std::filesystem::directory_iterator it(installDir, ec);
  bool present = false;
  // Only a version's own name can be a version dir: never "." or "..", nor a path.
  const bool wellFormed = versionutil::IsFourPartVersion(version);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (wellFormed && it->path().filename() == version &&
        it->symlink_status(ec).type() == std::filesystem::file_type::directory) {
      present = true;
      break;
    }
  }
  if (ec) {
    auto err = base::Error::FromErrno(ec.value(), "read " + installDir);
    logger.WithField("installDir", installDir).WithError(err).Error("Failed to read install dir");
    return base::Fail(err);
  }
  if (!present) {
    logger.WithField("installDir", installDir).Error("Not found target directory");
    return base::Fail(base::Error("not found"));
  }

  auto script = checkHashFile(logger, path::Join(installDir, version));
  if (!script) return base::Fail(script.error());

  // Read whole by the guard daemon: a replace, so that no reader ever sees a part of it.
  const std::string versionFile = path::Join(installDir, "version");
  if (auto written =
          base::ReplaceFile(versionFile, version, base::ModeOfExisting(versionFile, 0600, false));
      !written) {
    logger.WithField("versionFile", versionFile)
        .WithError(written.error())
        .Error("Write new version to version file failed");
    return base::Fail(written.error());
  }
  return script;
}

base::Result<std::string> checkHashFile(const log::FieldLogger& logger,
                                        const std::string& versionDir) {
  const log::Entry dirLogger = logger.WithField("versionDir", versionDir);
  const std::string hashFile = path::Join(versionDir, "config", "hash_file");
  const log::Entry fileLogger = dirLogger.WithField("hashFile", hashFile);
  auto checked = [&]() -> base::Result<std::string> {
    auto content = base::ReadRegularFile(hashFile, kMaxHashFile);
    if (!content) {
      fileLogger.WithError(content.error()).Error("Read hash file failed");
      return base::Fail(content.error());
    }
    auto decoded = base::Base64Decode(*content);
    if (!decoded) {
      fileLogger.WithError(decoded.error()).Error("Decode hash file failed");
      return base::Fail(decoded.error());
    }
    auto parsed = jsonutil::Parse(*decoded);
    if (parsed && parsed->kind != jsonutil::Value::Kind::kObject) {
      parsed = base::Fail(base::Error("hash file: not a JSON object"));
    }
    for (size_t i = 0; parsed && i < parsed->members.size(); ++i) {
      if (parsed->members[i].second.kind != jsonutil::Value::Kind::kString) {
        parsed = base::Fail(
            base::Error("hash file: the value of " + parsed->members[i].first + " is not a text"));
      }
    }
    if (!parsed) {
      fileLogger.WithError(parsed.error()).Error("Unmarshal hash file failed");
      return base::Fail(parsed.error());
    }
    bool listsScript = false;
    for (const auto& [key, md5] : parsed->members) {
      if (auto same = CompareListedFile(versionDir, key, md5.text); !same) {
        dirLogger.WithField("fileName", key).WithError(same.error()).Error("MD5 failed");
        return base::Fail(same.error());
      }
      listsScript = listsScript || key == kUpdateScript;
    }
    if (!listsScript) {
      dirLogger.WithField("updateScript", kUpdateScript).Error("Not found");
      return base::Fail(base::Error("updateScript not found"));
    }
    dirLogger.Info("Check hash file success");
    return path::Join(versionDir, kUpdateScript);
  }();
  if (!checked) {
    // A later check of this version needs a new hash file.
    (void)::rename(hashFile.c_str(),
                   path::Join(versionDir, "config", "hash_file_corrupted").c_str());
  }
  return checked;
}

}  // namespace morvex::update
