#pragma once

#include <string>

namespace morvex::installer {

// Facts of the running kernel, read through uname.
class OsVersion {
 public:
  static std::string GetVersion() { return LinuxGetVersion(); }
  static bool Is64BitOS() { return LinuxIs64BitOS(); }

  // The system name, "_", the kernel's version field (its build description), "_" and the
  // machine name; "" (with the system's message for "uname" on standard error) when uname
  // fails.
  static std::string LinuxGetVersion();
  // True only for the machine name "x86_64": a 32-bit program on a 64-bit x86 kernel
  // counts, 64-bit machines of other families do not.
  static bool LinuxIs64BitOS();
};

}  // namespace morvex::installer
