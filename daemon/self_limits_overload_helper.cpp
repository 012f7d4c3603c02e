// Tests only: the daemon's heart beat in a small program that overloads itself. It logs to
// argv[1], starts the heart beat as the daemon does and spins on its main thread until the
// overload exit ends it; after 120 s it gives up with status 3.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "daemon/log.h"
#include "daemon/self_limits.h"

int main(int argc, char** argv) {
  using namespace morvex::daemon;
  if (argc != 2 || !install_log(argv[1])) {
    std::fputs("usage: self_limits_overload_helper <log file>\n", stderr);
    return 2;
  }
  start_heart_beat(heart_beat_hooks());
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < giveUp) {
  }
  log_info("pellon_daemon stopped,version=1.0.0.9");
  return 3;
}
