#include "common/instance/instance.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/instance/internal.h"

namespace morvex::instance {

using internal::HybridFile;
using internal::ReadTrimmed;

bool IsHybrid() {
  std::string path = HybridFile(kInstanceIdFile);
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::string ReadInstanceId() { return ReadTrimmed(kInstanceIdFile); }
std::string ReadRegionId() { return ReadTrimmed(kRegionIdFile); }
std::string ReadNetworkMode() { return ReadTrimmed(kNetworkModeFile); }
std::string ReadPriKey() { return ReadTrimmed(kPriKeyFile); }
std::string ReadFingerprint() { return ReadTrimmed(kMachineIdFile); }

}  // namespace morvex::instance
