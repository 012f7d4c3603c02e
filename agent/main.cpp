#include <malloc.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/configurecmd.h"
#include "agent/dataencryptioncmd.h"
#include "agent/hybrid/hybrid.h"
#include "agent/listcontainerscmd.h"
#include "agent/parameterstore/parameterstore.h"
#include "agent/rootcmd.h"
#include "agent/startup/startup.h"
#include "agent/util/daemon/daemon.h"
#include "base/curl.h"
#include "base/wraptask.h"
#include "cli/cli.h"
#include "common/apiserver/providers.h"
#include "common/util/envutil/envutil.h"

int main(int argc, char** argv) {
  using namespace morvex;
  // An idle agent with a dozen threads: without a limit, glibc gives most threads that
  // allocate an arena of their own, each keeping its freed memory. Two arenas serve its load.
  ::mallopt(M_ARENA_MAX, 2);
  // A peer or reader that went away makes a write fail with EPIPE instead of ending the
  // agent; children get the default dispositions back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  curl::InitCurlOnce();
  i18n::SetLanguage("en");
  envutil::ClearExecErrDot();
  // A crash's "panic: ..." and backtrace reach standard error (the error file where the
  // standard streams are redirected).
  base::InstallFatalSignalHandlers();

  agent::RootModes& modes = agent::GetRootModes();
  modes.Daemonize = daemon::Daemonize;
  modes.Register = [](const agent::RegisterRequest& r) {
    apiserver::InstallDefaultProviders();
    std::vector<hybrid::Tag> tags;
    for (const auto& t : r.Tags) tags.push_back({t.Key, t.Value});
    return hybrid::Register(r.Region, r.Code, r.Id, r.Name, r.NetworkMode, r.NeedRestart, tags);
  };
  modes.UnRegister = [] {
    apiserver::InstallDefaultProviders();
    return hybrid::UnRegister(true);
  };
  modes.ServiceAction = [](std::string_view action, std::ostream& out) {
    return startup::RunServiceAction(action, out, agent::AgentVersion(), agent::GitHash());
  };
  // Command placeholders of the parameter store are read with the cloud API client.
  parameterstore::Install();

  cli::Context ctx(std::make_shared<cli::FlagSet>(), nullptr, &std::cout);
  cli::Command& root = agent::rootCmd();
  ctx.EnterCommand(root);
  ctx.SetCompletion(cli::ParseCompletionForShell());

  root.AddSubCommand(agent::dataEncryptionCmd());
  root.AddSubCommand(agent::listContainersCmd());
  root.AddSubCommand(agent::configureSubCmd());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  root.Execute(ctx, std::move(args));
  return 0;
}
