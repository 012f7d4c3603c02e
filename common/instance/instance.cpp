#include "common/instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "common/pathutil/pathutil.h"

namespace morvex::instance {
namespace {

// The path of a file in the hybrid directory; "" when the directory is unknown. A
// directory that could not be created still names the path it wanted.
std::string HybridFile(const char* name) {
  auto dir = pathutil::GetHybridPath();
  std::string path = dir ? *dir : pathutil::PathOf(dir.error());
  if (path.empty()) return "";
  return pathutil::Join(path, name);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimSpace(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsSpace(s[begin])) ++begin;
  while (end > begin && IsSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The whole file trimmed, or "" on any failure.
std::string ReadTrimmed(const char* name) {
  std::string path = HybridFile(name);
  if (path.empty()) return "";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return TrimSpace(data);
}

}  // namespace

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
