// Package pathutil: the directory layout of an installation, found from the running
// executable. D is the directory holding it (one installed version), P its parent
// (shared by every installed version). Depends on base only.
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::pathutil {

// Directories created here get mode 0755 (less the umask); existing ones are left as
// they are.
inline constexpr unsigned kDirMode = 0755;

// The running executable's path, read from /proc/self/exe on every call; the " (deleted)"
// that marks an executable replaced while it runs is removed, as its new file is the one
// that counts.
base::Result<std::string> ExecutablePath();
// D: the directory of ExecutablePath() (or of the test seam's path below).
base::Result<std::string> GetCurrentPath();
// logPath when set (unchecked), else D/log (created).
base::Result<std::string> GetLogPath();
// scriptPath when set (unchecked), else P/work/script (created).
base::Result<std::string> GetScriptPath();
// D/config (created).
base::Result<std::string> GetConfigPath();
// P/config (created), P taken from D made absolute and clean.
base::Result<std::string> GetCrossVersionConfigPath();
// P/hybrid, P/cache, P/plugin, D/plugin (created).
base::Result<std::string> GetHybridPath();
base::Result<std::string> GetCachePath();
base::Result<std::string> GetPluginPath();
base::Result<std::string> GetPreInstalledPluginPath();
// $TMPDIR when not empty, else "/tmp" (created).
base::Result<std::string> GetTempPath();

// Creates path with its parents; an existing directory is not an error.
base::Result<void> MakeSurePath(const std::string& path);

void SetLogPath(const std::string& path);
void SetScriptPath(const std::string& path);

// A getter whose directory could not be created still names the path it wanted; the
// error then comes with it. PathWithError carries both.
struct PathError : base::ErrorDetail {
  explicit PathError(std::string p) : path(std::move(p)) {}
  std::string path;
};
// The path a failed getter wanted, or "" when it has none (D unknown, or the getter
// returns no path on failure).
std::string PathOf(const base::Error& err);

// Path text helpers with the usual rules ("." and ".." resolved on the text, repeated and
// trailing "/" removed).
std::string Clean(const std::string& path);
std::string Join(const std::string& a, const std::string& b);
std::string Join(const std::string& a, const std::string& b, const std::string& c);
std::string Dir(const std::string& path);
std::string Base(const std::string& path);

// Test seam: the path GetCurrentPath uses in place of ExecutablePath() (empty restores it).
void SetExecutablePathForTest(const std::string& path);

}  // namespace morvex::pathutil
