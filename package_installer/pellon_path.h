#pragma once

#include <string>

namespace morvex::installer {

// Where the installer's directories are: all but the user data directory relative to the
// directory of the running executable. Paths are joined as plain text (no normalisation,
// ".." kept). The getters make sure their directories exist, creating what is missing
// (mode 0755 less the umask) and reporting nothing when that fails.
class PellonPath {
 public:
  // The current directory: the executable's directory, + "/" + subDir when not empty.
  explicit PellonPath(const std::string& subDir = "");

  // The executable's directory, from the link "/proc/self/exe" (read into 1,024 bytes):
  // "" when it cannot be read or fills 1,023 bytes or more, or when the executable is in /.
  static std::string GetRootPath();
  const std::string& GetCurrDir() const { return currDir_; }

  // D + "/" + name (made sure).
  std::string GetCommonPath(const std::string& name) const;
  // D/config.
  std::string GetConfigPath() const;
  // D/work, D/log, D/setup, D/backup (made sure), + "/" + sub when sub is not empty (made
  // sure too).
  std::string GetWorkPath(const std::string& sub = "") const;
  std::string GetLogPath(const std::string& sub = "") const;
  std::string GetSetupPath(const std::string& sub = "") const;
  std::string GetBackupPath(const std::string& sub = "") const;
  // D/../plugin, D/../work, D/../work/script (each made sure, the last after D/../work).
  std::string GetPluginPath() const;
  std::string GetCrossVersionWorkPath() const;
  std::string GetScriptPath() const;

  // "/tmp".
  static bool GetTmpPath(std::string& path);
  // $XDG_DATA_HOME (unset or empty: "/home/.local/share") + "/data/Morvex/pellon", made
  // with its missing parents when nothing is there. True also when that failed.
  static bool GetDefaultUserDataDirectory(std::string& path);

  // Creates path (CreateFolder) when nothing is there (IsFileExist); true when this call
  // created it.
  static bool MakeSurePath(const std::string& path);
  // access(F_OK): follows links, so a dangling link counts as missing.
  static bool IsFileExist(const std::string& path);
  // True when path exists or one mkdir of it succeeds (its parent must exist).
  static bool CreateFolder(const std::string& path);
  // Creates each missing prefix of path that ends at a "/" or "\" (not what follows the
  // last one): 0 when all were made, -1 at the first failure or for a path longer than
  // 256 characters.
  static int CreateDirRecursive(const std::string& path);

  // Test seam: the link read in place of "/proc/self/exe" (empty restores it).
  static void SetExecutableLinkForTest(const std::string& link);

 private:
  // base + "/" + sub when sub is not empty, made sure; then returned.
  std::string WithSub(const std::string& base, const std::string& sub) const;

  std::string currDir_;
};

}  // namespace morvex::installer
