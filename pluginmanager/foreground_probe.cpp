// Test program: runs the plug-in given as its argument through the runner with the
// foreground option, on this process's terminal, then tells whether this process's group
// has the terminal's foreground again.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "common/log/log.h"
#include "pluginmanager/executor.h"

int main(int argc, char** argv) {
  using namespace morvex;
  if (argc != 2) return 2;
  log::InitLog("foreground_probe.log", "", true);
  log::GetLogger().SetErrorCallback([](const base::Error&) {});
  pluginmanager::ExecuteParams params;
  params.Foreground = true;
  auto options = pluginmanager::prepareCmdOptions(params);
  auto r = pluginmanager::executePlugin(argv[1], {}, 30, {}, false, options);
  std::cout << "options=" << options.size() << " exit=" << r.exitCode
            << " foreground-again=" << (::tcgetpgrp(0) == ::getpgrp() ? "yes" : "no") << std::endl;
  return 0;
}
