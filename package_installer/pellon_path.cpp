#include "package_installer/pellon_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "package_installer/file_utils.h"

namespace morvex::installer {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr std::size_t kMaxRecursivePath = 256;

std::string& ExecutableLink() {
  static std::string link = "/proc/self/exe";
  return link;
}

std::string Join(const std::string& a, const std::string& b) {
  return a + FileUtils::separator() + b;
}

}  // namespace

PellonPath::PellonPath(const std::string& subDir) : currDir_(GetRootPath()) {
  if (!subDir.empty()) currDir_ = Join(currDir_, subDir);
}

std::string PellonPath::GetRootPath() {
  char target[1024];
  ssize_t n = ::readlink(ExecutableLink().c_str(), target, sizeof target);
  if (n < 0 || n >= static_cast<ssize_t>(sizeof target) - 1) return "";
  std::string path(target, static_cast<std::size_t>(n));
  auto slash = path.rfind(FileUtils::separator());
  return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string PellonPath::GetCommonPath(const std::string& name) const {
  std::string path = Join(currDir_, name);
  MakeSurePath(path);
  return path;
}

std::string PellonPath::GetConfigPath() const { return GetCommonPath("config"); }

std::string PellonPath::WithSub(const std::string& base, const std::string& sub) const {
  if (sub.empty()) return base;
  std::string path = Join(base, sub);
  MakeSurePath(path);
  return path;
}

std::string PellonPath::GetWorkPath(const std::string& sub) const {
  return WithSub(GetCommonPath("work"), sub);
}

std::string PellonPath::GetLogPath(const std::string& sub) const {
  return WithSub(GetCommonPath("log"), sub);
}

std::string PellonPath::GetSetupPath(const std::string& sub) const {
  return WithSub(GetCommonPath("setup"), sub);
}

std::string PellonPath::GetBackupPath(const std::string& sub) const {
  return WithSub(GetCommonPath("backup"), sub);
}

std::string PellonPath::GetPluginPath() const { return GetCommonPath(Join("..", "plugin")); }

std::string PellonPath::GetCrossVersionWorkPath() const {
  return GetCommonPath(Join("..", "work"));
}

std::string PellonPath::GetScriptPath() const {
  return WithSub(GetCrossVersionWorkPath(), "script");
}

bool PellonPath::GetTmpPath(std::string& path) {
  path = "/tmp";
  return true;
}

bool PellonPath::GetDefaultUserDataDirectory(std::string& path) {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string base = dataHome != nullptr && *dataHome != '\0' ? dataHome : "/home/.local/share";
  path = base + "/data/" + "Morvex" + FileUtils::separator() + "pellon";
  if (!FileUtils::fileExists(path.c_str())) FileUtils::mkpath(path.c_str());
  return true;
}

bool PellonPath::MakeSurePath(const std::string& path) {
  if (IsFileExist(path)) return false;
  return CreateFolder(path);
}

bool PellonPath::IsFileExist(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool PellonPath::CreateFolder(const std::string& path) {
  if (IsFileExist(path)) return true;
  return ::mkdir(path.c_str(), kDirMode) == 0;
}

int PellonPath::CreateDirRecursive(const std::string& path) {
  if (path.size() > kMaxRecursivePath) return -1;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    std::string prefix = path.substr(0, i + 1);
    if (!IsFileExist(prefix) && ::mkdir(prefix.c_str(), kDirMode) != 0) return -1;
  }
  return 0;
}

void PellonPath::SetExecutableLinkForTest(const std::string& link) {
  ExecutableLink() = link.empty() ? "/proc/self/exe" : link;
}

}  // namespace morvex::installer
