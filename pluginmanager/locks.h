// The lock files of the plug-in manager: several runs may work on one plug-in at once and
// keep apart only through these advisory whole-file (flock) locks in the lock directory
// "plugin-manager" of the cache directory. The plug-in lock (one per name) is held shared by
// every execution for its whole run and exclusively by a removal; the plug-in-version lock
// (one per name and version) lets exactly one run install a version while the others wait
// for it. Lock order: plug-in lock first, then version lock. Lock files are never deleted.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace morvex::pluginmanager {

// The lock directory, made (0777 less the umask) when missing; its error otherwise.
base::Result<std::string> getPluginManagerCachePath();

// Opens, creating it 0640 when missing, the plug-in lock file "<name>.lock" or the
// plug-in-version lock file "<name>.v<version>.lock": read-only, never through a symbolic
// link, closed on exec (a daemon a plug-in leaves behind must not keep the lock). A name or
// version that is not one path component is refused before anything is touched. Errors
// are returned as they are.
base::Result<base::UniqueFd> openPluginLockFile(const std::string& pluginName);
base::Result<base::UniqueFd> openPluginVersionLockFile(const std::string& pluginName,
                                                       const std::string& version);

// Which of the five lock failures an error is; the error's cause is the failure beneath
// (so the errno phrase of a refused open or a busy lock can be found on its chain).
enum class LockErrorKind {
  kOpenPluginLockFile,
  kAcquirePluginExclusiveLock,
  kOpenPluginVersionLockFile,
  kAcquirePluginVersionSharedLock,
  kAcquirePluginVersionExclusiveLock,
};
class LockError final : public base::ErrorDetail {
 public:
  explicit LockError(LockErrorKind kind) : kind_(kind) {}
  LockErrorKind Kind() const { return kind_; }

 private:
  LockErrorKind kind_;
};

// "Failed to open or create plugin-wise lock file: <cause>" and so on.
base::Error OpenPluginLockFileError(base::Error cause);
base::Error AcquirePluginExclusiveLockError(base::Error cause);
base::Error OpenPluginVersionLockFileError(base::Error cause);
base::Error AcquirePluginVersionSharedLockError(base::Error cause);
base::Error AcquirePluginVersionExclusiveLockError(base::Error cause);

// The plug-in lock of name, taken shared (executions) or exclusively (removal) without
// waiting; it is held while the returned file stays open. A failure to open is an
// OpenPluginLockFileError, a failure to lock (EWOULDBLOCK while another run holds it) an
// AcquirePluginExclusiveLockError, also for the shared lock.
base::Result<base::UniqueFd> LockPluginShared(const std::string& pluginName);
base::Result<base::UniqueFd> LockPluginExclusive(const std::string& pluginName);

// Makes exactly one run install a version while the others wait for it.
struct InstallLockGuard {
  std::string PluginName;
  std::string PluginVersion;
  // How long to wait for the shared version lock; zero waits without limit, a negative
  // value gives up after one busy try.
  std::chrono::milliseconds AcquireSharedLockTimeout{0};

  // Takes the version lock exclusively without waiting and runs onExclusiveLocked; when
  // another run holds it, waits for the shared lock and runs onSharedLocked. Exactly one
  // of them runs when no error is returned, none otherwise; the lock is released before
  // Do returns. Errors: OpenPluginVersionLockFileError, AcquirePluginVersionSharedLockError
  // (its cause filelock::ErrTimeout() when the wait ran out),
  // AcquirePluginVersionExclusiveLockError.
  base::Result<void> Do(const std::function<void()>& onExclusiveLocked,
                        const std::function<void()>& onSharedLocked) const;
};

}  // namespace morvex::pluginmanager
