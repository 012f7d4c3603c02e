#include "common/pathutil/pathutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace morvex::pathutil {
namespace {

std::string logPath;
std::string scriptPath;

std::mutex& ExeMutex() {
  static std::mutex m;
  return m;
}
std::string& ExeOverride() {
  static std::string s;
  return s;
}

base::Error WithPath(const base::Error& cause, const std::string& path) {
  return base::Error::WithDetail(cause.Message(), std::make_shared<PathError>(path), cause);
}

// A getter that creates its directory: on failure the error names the path it wanted.
base::Result<std::string> Ensure(const std::string& path) {
  if (auto made = MakeSurePath(path); !made) return base::Fail(WithPath(made.error(), path));
  return path;
}

}  // namespace

void SetExecutablePathForTest(const std::string& path) {
  std::lock_guard lock(ExeMutex());
  ExeOverride() = path;
}

base::Result<std::string> ExecutablePath() {
  std::string exe(PATH_MAX, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) return base::Fail(base::Error::FromErrno("readlink /proc/self/exe"));
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      break;
    }
    exe.resize(exe.size() * 2);  // cut short: read again with more room
  }
  static constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return exe;
}

base::Result<std::string> GetCurrentPath() {
  std::string exe;
  {
    std::lock_guard lock(ExeMutex());
    exe = ExeOverride();
  }
  if (exe.empty()) {
    auto path = ExecutablePath();
    if (!path) return base::Fail(path.error());
    exe = std::move(*path);
  }
  return Dir(exe);
}

base::Result<std::string> GetLogPath() {
  if (!logPath.empty()) return logPath;
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  return Ensure(Join(*d, "log"));
}

base::Result<std::string> GetScriptPath() {
  if (!scriptPath.empty()) return scriptPath;
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  return Ensure(Join(Dir(*d), "work", "script"));
}

base::Result<std::string> GetConfigPath() {
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  std::string path = Join(*d, "config");
  // This getter gives no path on failure.
  if (auto made = MakeSurePath(path); !made) return base::Fail(made.error());
  return path;
}

base::Result<std::string> GetCrossVersionConfigPath() {
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  std::string abs = *d;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(base::Error::FromErrno("getwd"));
    abs = Join(cwd, abs);
  }
  std::string path = Join(Dir(Clean(abs)), "config");
  if (auto made = MakeSurePath(path); !made) return base::Fail(made.error());
  return path;
}

base::Result<std::string> GetHybridPath() {
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  return Ensure(Join(Dir(*d), "hybrid"));
}

base::Result<std::string> GetCachePath() {
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  return Ensure(Join(Dir(*d), "cache"));
}

base::Result<std::string> GetPluginPath() {
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  return Ensure(Join(Dir(*d), "plugin"));
}

base::Result<std::string> GetPreInstalledPluginPath() {
  auto d = GetCurrentPath();
  if (!d) return base::Fail(d.error());
  return Ensure(Join(*d, "plugin"));
}

base::Result<std::string> GetTempPath() {
  const char* tmp = std::getenv("TMPDIR");
  return Ensure(tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp"));
}

void SetLogPath(const std::string& path) { logPath = path; }
void SetScriptPath(const std::string& path) { scriptPath = path; }

std::string PathOf(const base::Error& err) {
  const PathError* p = err.As<PathError>();
  return p != nullptr ? p->path : "";
}

}  // namespace morvex::pathutil
