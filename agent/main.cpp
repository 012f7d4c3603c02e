#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/configurecmd.h"
#include "agent/dataencryptioncmd.h"
#include "agent/listcontainerscmd.h"
#include "agent/rootcmd.h"
#include "agent/util/envutil/envutil.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  using namespace morvex;
  i18n::SetLanguage("en");
  envutil::ClearExecErrDot();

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
