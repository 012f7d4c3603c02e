#include "pluginmanager/locks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/filelock/filelock.h"
#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/install.h"

namespace morvex::pluginmanager {
namespace {

constexpr std::string_view kLockDirName = "plugin-manager";
constexpr mode_t kLockDirMode = 0777;
constexpr mode_t kLockFileMode = 0640;

base::Error KindOf(LockErrorKind kind, std::string_view text, base::Error cause) {
  std::string message = std::string(text) + ": " + cause.Message();
  return base::Error::WithDetail(std::move(message), std::make_shared<LockError>(kind),
                                 std::move(cause));
}

base::Result<base::UniqueFd> OpenLockFile(const std::string& fileName) {
  auto dir = getPluginManagerCachePath();
  if (!dir) return base::Fail(dir.error());
  const std::string path = *dir + "/" + fileName;
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  return fd;
}

base::Result<void> CheckComponent(std::string_view what, const std::string& text) {
  if (vyqpluginmanager::IsOnePathComponent(text)) return {};
  return base::Fail(base::Error::FromErrno(
      EINVAL, fmt::format("plugin {} \"{}\" is not a single path component", what, text)));
}

base::Result<base::UniqueFd> LockPlugin(const std::string& pluginName, bool exclusive) {
  auto fd = openPluginLockFile(pluginName);
  if (!fd) return base::Fail(OpenPluginLockFileError(fd.error()));
  auto locked = exclusive ? filelock::TryLock(*fd) : filelock::TryRLock(*fd);
  if (!locked) return base::Fail(AcquirePluginExclusiveLockError(locked.error()));
  return fd;
}

}  // namespace

base::Result<std::string> getPluginManagerCachePath() {
  auto cache = pathutil::GetCachePath();
  if (!cache) return base::Fail(cache.error());
  std::string dir = *cache + "/" + std::string(kLockDirName);
  if (::mkdir(dir.c_str(), kLockDirMode) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno("mkdir " + dir));
  }
  return dir;
}

base::Result<base::UniqueFd> openPluginLockFile(const std::string& pluginName) {
  if (auto ok = CheckComponent("name", pluginName); !ok) return base::Fail(ok.error());
  return OpenLockFile(pluginName + ".lock");
}

base::Result<base::UniqueFd> openPluginVersionLockFile(const std::string& pluginName,
                                                       const std::string& version) {
  if (auto ok = CheckComponent("name", pluginName); !ok) return base::Fail(ok.error());
  if (auto ok = CheckComponent("version", version); !ok) return base::Fail(ok.error());
  return OpenLockFile(pluginName + ".v" + version + ".lock");
}

base::Error OpenPluginLockFileError(base::Error cause) {
  return KindOf(LockErrorKind::kOpenPluginLockFile,
                "Failed to open or create plugin-wise lock file", std::move(cause));
}
base::Error AcquirePluginExclusiveLockError(base::Error cause) {
  return KindOf(LockErrorKind::kAcquirePluginExclusiveLock,
                "Failed to acquire plugin-wise exclusive lock", std::move(cause));
}
base::Error OpenPluginVersionLockFileError(base::Error cause) {
  return KindOf(LockErrorKind::kOpenPluginVersionLockFile,
                "Failed to open or create plugin-version-wise lock file", std::move(cause));
}
base::Error AcquirePluginVersionSharedLockError(base::Error cause) {
  return KindOf(LockErrorKind::kAcquirePluginVersionSharedLock,
                "Failed to acquire plugin-version-wise shared lock", std::move(cause));
}
base::Error AcquirePluginVersionExclusiveLockError(base::Error cause) {
  return KindOf(LockErrorKind::kAcquirePluginVersionExclusiveLock,
                "Failed to acquire plugin-version-wise exclusive lock", std::move(cause));
}

base::Result<base::UniqueFd> LockPluginShared(const std::string& pluginName) {
  return LockPlugin(pluginName, false);
}
base::Result<base::UniqueFd> LockPluginExclusive(const std::string& pluginName) {
  return LockPlugin(pluginName, true);
}

base::Result<void> InstallLockGuard::Do(const std::function<void()>& onExclusiveLocked,
                                        const std::function<void()>& onSharedLocked) const {
  auto fd = openPluginVersionLockFile(PluginName, PluginVersion);
  if (!fd) return base::Fail(OpenPluginVersionLockFileError(fd.error()));
  if (auto exclusive = filelock::TryLock(*fd); exclusive) {
    onExclusiveLocked();
  } else if (exclusive.error().Errno() != EWOULDBLOCK) {
    return base::Fail(AcquirePluginVersionExclusiveLockError(exclusive.error()));
  } else if (auto shared = filelock::LockWithTimeout(*fd, false, AcquireSharedLockTimeout);
             !shared) {
    return base::Fail(AcquirePluginVersionSharedLockError(shared.error()));
  } else {
    onSharedLocked();
  }
  (void)filelock::Unlock(*fd);
  return {};
}

}  // namespace morvex::pluginmanager
