#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package_installer/db_manager.h"

namespace morvex::installer {

// The installer's package modes: the repository's packages, the installed ones, those with a
// newer version, install, uninstall and update. Results and failures are printed on standard
// output, diagnostics logged. A package is a zip archive named by the last element of its
// URL; unpacked into the user data directory it gives a directory named like the archive
// without its extension, holding "install.sh" and "uninstall.sh", which report success by
// printing "Installation success" or "Uninstallation success".
class PackageManager {
 public:
  // The captured output of a script is shorter than this.
  static constexpr std::size_t kOutputBufferSize = 10240;

  // Opens the package database (creating its table when missing).
  PackageManager();
  virtual ~PackageManager();
  PackageManager(const PackageManager&) = delete;
  PackageManager& operator=(const PackageManager&) = delete;

  void List(const std::string& name);
  void Local(const std::string& name);
  void Latest(const std::string& name);
  // Reads a package id from standard input when the choice is the user's.
  void Install(const std::string& name, const std::string& version, const std::string& arch);
  void Uninstall(const std::string& name);
  void Update(const std::string& name);

  // Installs info unless a record with its package id exists (then lists that record).
  void CheckInstall(const PackageInfo& info);
  // Download, check, unpack, run "install.sh", record; true when installed and recorded.
  // A record that cannot be written is reported after the script's output as a failure.
  bool InstallAction(const PackageInfo& info);
  // Runs "uninstall.sh" and removes the record when it reports success.
  void UninstallAction(const PackageInfo& info);
  // True when GetLatestVersion found a package to install (its installation was run).
  bool InstallLatestVersion(const std::vector<PackageInfo>& list, const std::string& name);
  // The newest package of list named exactly name for this machine's architecture ("x64" or
  // "x86"); ties keep the earlier one.
  static std::optional<PackageInfo> GetLatestVersion(const std::vector<PackageInfo>& list,
                                                     const std::string& name);

  // One repository query: the packages of the reply, empty on any failure.
  static std::vector<PackageInfo> GetPackageInfo(const std::string& name,
                                                 const std::string& version,
                                                 const std::string& arch);
  // The query's body: {"arch": .., "os": "linux", "package_name": .., "package_version": ..},
  // each text a JSON string (invalid UTF-8 replaced) or null when empty.
  static std::string GetRequestString(const std::string& name, const std::string& version,
                                      const std::string& arch);
  // The packages of a reply: an array of objects whose string members are read (others read
  // as ""), md5 in lower case.
  static std::vector<PackageInfo> ParseResponseString(const std::string& reply);

  static bool Download(const std::string& url, const std::string& path);
  // The file's MD5 equals md5 (32 hexadecimal digits, any case).
  static bool CheckMd5(const std::string& path, const std::string& md5);
  // Unpacks archive below directory (nothing outside it, through a link or as a link).
  static bool UnZip(const std::string& archive, const std::string& directory);

  // Runs the script at path (no arguments; "/bin/sh" for a file without an interpreter line)
  // with this process's standard input, standard error, environment and directory, its
  // standard output captured into output: pieces ending at a line end or after 255 bytes,
  // appended while the text stays shorter than bufferSize (the rest is read and dropped).
  // Reading ends at the end of the output, or once the script has ended and its output pipe
  // is empty (something it left running may hold the pipe). Returns 0 when the script ran,
  // whatever its status; -1 (output untouched) when it could not be started.
  static int ExecuteCmd(const std::string& path, std::string& output, std::size_t bufferSize);

 private:
  // InstallAction; with replaces, the record of that id is deleted in the same write that
  // records info.
  bool InstallPackage(const PackageInfo& info, const std::string* replaces);

  std::unique_ptr<DBManager> db_;
};

}  // namespace morvex::installer
