// A stand-in for the root command line's service actions, used by the end-to-end test:
// --stop, --remove, --install, --start (first given wins), else run as the service. The
// systemd probe's answer comes from MORVEX_TEST_SYSTEMD_PROBE ("1": systemd).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "agent/install/install.h"

namespace {

class NoWork : public morvex::service::Interface {
 public:
  morvex::base::Result<void> Start(morvex::service::Service&) override { return {}; }
  morvex::base::Result<void> Stop(morvex::service::Service&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  morvex::service::BlockTerminationSignals();
  auto given = [&](const char* flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
  };
  std::string action = "run";
  for (const char* a : {"stop", "remove", "install", "start"}) {
    if (given((std::string("--") + a).c_str())) {
      action = a;
      break;
    }
  }
  if (action != "run") morvex::service::UnblockTerminationSignals();
  const char* probe = std::getenv("MORVEX_TEST_SYSTEMD_PROBE");
  bool systemd = probe != nullptr && std::strcmp(probe, "1") == 0;

  NoWork program;
  auto r = morvex::install::RunServiceAction(action, program, systemd, std::cout);
  if (!r) {
    std::cout << "ERROR: " << r.error().Message() << std::endl;
    return 1;
  }
  return 0;
}
