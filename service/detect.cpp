#include "service/detect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "service/run_command.h"
#include "service/variants.h"

namespace morvex::service {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string TrimBlanks(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t b = 0;
  while (b < s.size() && blank(s[b])) ++b;
  size_t e = s.size();
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isSystemd(const Probes& probes) {
  if (PathExists(probes.systemdRunDir)) return true;
  if (!PathExists(probes.proc1Comm)) return false;
  std::ifstream in(probes.proc1Comm, std::ios::binary);
  if (!in) return false;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return TrimBlanks(content) == "systemd";
}

bool isUpstart(const Probes& probes) {
  if (PathExists(probes.upstartUdevBridge)) return true;
  if (!PathExists(probes.initctl)) return false;
  auto r = runCommand(probes.initctl, true, {"--version"});
  return !r.error && r.output.find("initctl (upstart") != std::string::npos;
}

base::Result<bool> isInContainer(const std::string& cgroupFile) {
  std::ifstream in(cgroupFile, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno("open " + cgroupFile));
  std::string line;
  for (int n = 0; n < 6; ++n) {
    line.clear();
    bool sawEnd = false;
    char c;
    while (in.get(c)) {
      if (c == '\n') {
        sawEnd = true;
        break;
      }
      line += c;
      if (line.size() > kMaxLine) {
        return base::Fail(base::Errorf("read {}: line too long", cgroupFile));
      }
    }
    if (!sawEnd && line.empty()) break;
    if (line.find("docker") != std::string::npos || line.find("lxc") != std::string::npos) {
      return true;
    }
    if (!sawEnd) break;
  }
  return false;
}

base::Result<bool> isInteractive(const Probes& probes) {
  auto inContainer = isInContainer(probes.cgroupFile);
  if (!inContainer) return base::Fail(inContainer.error());
  if (*inContainer) return true;
  return ::getppid() != 1;
}

std::vector<std::shared_ptr<const System>> LinuxSystems(const Probes& probes) {
  auto interactive = [probes] {
    auto r = isInteractive(probes);
    return r.has_value() && *r;
  };
  return {
      std::make_shared<linuxSystemService>(
          "linux-systemd", [probes] { return isSystemd(probes); }, interactive,
          [](Interface& i, const std::string& platform, const Config& c) {
            return std::unique_ptr<Service>(std::make_unique<systemd>(i, platform, c));
          }),
      std::make_shared<linuxSystemService>(
          "linux-upstart", [probes] { return isUpstart(probes); }, interactive,
          [initctl = probes.initctl](Interface& i, const std::string& platform, const Config& c) {
            return std::unique_ptr<Service>(std::make_unique<upstart>(i, platform, c, initctl));
          }),
      std::make_shared<linuxSystemService>(
          "unix-systemv", [] { return true; }, interactive,
          [](Interface& i, const std::string& platform, const Config& c) {
            return std::unique_ptr<Service>(std::make_unique<sysv>(i, platform, c));
          }),
  };
}

}  // namespace morvex::service
