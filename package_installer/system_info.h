#pragma once

#include <string>

namespace morvex::installer {

// Facts of the local machine that the installer announces to the server.
class SystemInfo {
 public:
  // The local addresses, at most three, joined by ";" in the order the system lists its
  // interface addresses ("lo" skipped; IPv6 in its standard text form, without a zone), or
  // "". A non-empty list is kept for the rest of the process; an empty one is asked for
  // again at the next call.
  static std::string GetAllIPs();

  // Test seam: forgets the kept list.
  static void ResetForTest();
};

}  // namespace morvex::installer
