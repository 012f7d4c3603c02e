// morvex_installer: the package installer. One run performs one mode chosen by the options:
// list the repository's packages, the installed ones or those with a newer version, or
// install, uninstall or update a package. Only one installer runs at a time.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/curl.h"
#include "base/own_file.h"
#include "package_installer/host_finder.h"
#include "package_installer/log.h"
#include "package_installer/option_parser.h"
#include "package_installer/package_manager.h"
#include "package_installer/pellon_path.h"
#include "package_installer/version.h"

namespace morvex::installer {
namespace {

constexpr const char* kLockFile = "/var/tmp/morvex_pellon_installer.lock";

int lockFd = -1;

void CloseLock() {
  if (lockFd >= 0) ::close(lockFd);
  lockFd = -1;
}

}  // namespace

OptionParser& initParser() {
  static OptionParser parser("%prog [options]",
                             "Morvex package installer: lists, installs, uninstalls and updates "
                             "software packages of the repository.");
  parser.AddFlag("-v", "--version", "version", "show version and exit");
  parser.AddFlag("-l", "--list", "list", "list all packages");
  parser.AddFlag("-o", "--local", "local", "list all installed packages");
  parser.AddFlag("-a", "--latest", "latest", "list all packages which have new version");
  parser.AddValue("-i", "--install", "install", "install package");
  parser.AddValue("-u", "--uninstall", "uninstall", "uninstall package");
  parser.AddValue("-d", "--update", "update", "update package");
  parser.AddValue("-p", "--package", "package", "");
  parser.AddValue("-e", "--package_version", "package_version", "");
  parser.AddValue("-r", "--arch", "arch", "");
  return parser;
}

// The lock file is opened once; a link, a file that is not a regular one or a file of another
// user at its path is replaced, never followed (anyone may create files in /var/tmp).
bool process_singleton() {
  static bool opened = false;
  if (!opened) {
    opened = true;
    auto fd = base::OpenOwnFile(kLockFile, O_RDWR, 0644);
    if (fd) {
      lockFd = fd->Release();
    } else {
      int err = fd.error().Errno();
      Log::Error("Fail to open lock file. Error: %s\n",
                 err != 0 ? std::strerror(err) : fd.error().Message().c_str());
    }
  }
  if (lockFd < 0) return false;
  if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    std::atexit(CloseLock);
    return true;
  }
  CloseLock();
  return false;
}

int Main(int argc, char** argv) {
  curl::InitCurlOnce();
  PellonPath path;
  Log::get().Initialise(path.GetLogPath() + Log::separator() + "morvex_installer.log", 30);
  if (!process_singleton()) {
    Log::Error("exit by another installer process is running");
    return 255;
  }
  OptionParser& parser = initParser();
  if (auto status =
          parser.Parse(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr)) {
    return *status;
  }
  PackageManager manager;
  if (HostFinder::getServerHost().empty()) {
    Log::Error("could not find a match region host");
    return 255;
  }
  if (parser.IsSet("version")) {
    std::printf("%s\n", kVersion);
  } else if (parser.IsSet("list")) {
    manager.List(parser.Get("package"));
  } else if (parser.IsSet("local")) {
    manager.Local(parser.Get("package"));
  } else if (parser.IsSet("latest")) {
    manager.Latest(parser.Get("package"));
  } else if (parser.IsSet("install")) {
    manager.Install(parser.Get("install"), parser.Get("package_version"), parser.Get("arch"));
  } else if (parser.IsSet("uninstall")) {
    manager.Uninstall(parser.Get("uninstall"));
  } else if (parser.IsSet("update")) {
    manager.Update(parser.Get("update"));
  } else {
    std::fputs(parser.Help().c_str(), stdout);
  }
  return 0;
}

}  // namespace morvex::installer

int main(int argc, char** argv) { return morvex::installer::Main(argc, argv); }
