// pellon_daemon: the guard daemon.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/run.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  int status = morvex::daemon::parse_command_line(args);
  std::fflush(stdout);
  ::_exit(status);
}
