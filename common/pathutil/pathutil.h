// Package pathutil: the directory layout of an installation, found from the running
// executable. D is the directory holding it (one installed version), P its parent
// (shared by every installed version). Depends on base only.
#pragma once

#include <string>

#include "base/error.h"
#include "base/path.h"

namespace morvex::pathutil {

// The path text helpers and directory creation (base/path.h).
using path::Base;
using path::Clean;
using path::Dir;
using path::Join;
using path::kDirMode;
using path::MakeSurePath;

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

// Test seam: the path GetCurrentPath uses in place of ExecutablePath() (empty restores it).
void SetExecutablePathForTest(const std::string& path);

}  // namespace morvex::pathutil
