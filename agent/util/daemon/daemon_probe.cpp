// Test program: started without DAEMON_PROBE_CHILD it daemonizes itself; as the child it
// writes how it was started into the file named by DAEMON_PROBE_OUT.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/util/daemon/daemon.h"

namespace {

std::string Link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** /*argv*/) {
  const char* out = std::getenv("DAEMON_PROBE_OUT");
  if (out == nullptr) return 2;
  if (std::getenv("DAEMON_PROBE_CHILD") == nullptr) {
    ::setenv("DAEMON_PROBE_CHILD", "1", 1);
    morvex::base::Error err = morvex::daemon::Daemonize();
    std::fprintf(stderr, "Daemonize failed: %s\n", err.Message().c_str());
    return 1;
  }
  std::string tmp = std::string(out) + ".tmp";
  {
    std::ofstream f(tmp);
    f << "argc=" << argc << "\n"
      << "ownGroup=" << (::getpgrp() == ::getpid() ? "yes" : "no") << "\n"
      << "fd0=" << Link("/proc/self/fd/0") << "\n"
      << "fd1=" << Link("/proc/self/fd/1") << "\n"
      << "fd2=" << Link("/proc/self/fd/2") << "\n"
      << "exe=" << Link("/proc/self/exe") << "\n";
  }
  std::rename(tmp.c_str(), out);
  return 0;
}
