#include "package_installer/os_version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

namespace morvex::installer {

std::string OsVersion::LinuxGetVersion() {
  struct utsname name {};
  if (::uname(&name) != 0) {
    std::perror("uname");
    return "";
  }
  return std::string(name.sysname) + "_" + name.version + "_" + name.machine;
}

bool OsVersion::LinuxIs64BitOS() {
  struct utsname name {};
  return ::uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0;
}

}  // namespace morvex::installer
