#include "agent/listcontainerscmd.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

#include "agent/commandermanager/commandermanager.h"
#include "agent/rootcmd.h"
#include "base/executil.h"
#include "common/apiserver/providers.h"
#include "common/log/log.h"

namespace morvex::agent {
namespace {

constexpr const char* kContainerCommander = "VYQ-FYX-ContainerCommander";

}  // namespace

cli::Command& listContainersCmd() {
  static cli::Command cmd{
      .Name = "list-containers",
      .Short = {"List containers on the instance", "列出该实例上的容器"},
      .Usage = fmt::format("{} [flags]", "list-containers"),
      .DisableFlagParsing = true,
      .Run = runListContainersCmd,
  };
  return cmd;
}

base::Result<void> runListContainersCmd(cli::Context& ctx, const std::vector<std::string>& args) {
  // Only a LogPath given before the word counts: nothing after it is parsed.
  std::string logPath;
  if (const cli::Flag* flag = ctx.Flags().Get("LogPath"); flag != nullptr && flag->IsAssigned()) {
    logPath = flag->GetValue().first;
  }
  log::InitLog("morvex_pellon_main.log", logPath, true);
  const log::Logger& logger = log::GetLogger();
  logger.Info("Sub command start: ", "list-containers");

  // A commander that is not installed comes from the server.
  apiserver::InstallDefaultProviders();
  commandermanager::InitCommanderManager(kContainerCommander);
  auto got = commandermanager::getCommander(kContainerCommander);
  if (got.error) {
    std::cout << got.error->Message() << "\n";
    Exit(1);
  }
  const std::string path = got.commander->CmdPath();
  logger.Infof("Plugin[{}]: {}", kContainerCommander, path);
  logger.Infof("Args: [{}]", fmt::join(args, " "));

  std::vector<std::string> argv = {"list-containers"};
  argv.insert(argv.end(), args.begin(), args.end());
  executil::Cmd cmd = executil::Command(path, std::move(argv));
  // Its output and errors are ours; it reads nothing and stays in the terminal's group.
  cmd.StdinFd = -1;
  cmd.StdoutFd = 1;
  cmd.StderrFd = 2;
  cmd.Setpgid = false;
  if (auto ran = cmd.Run(); !ran) {
    std::cout << ran.error().Message() << "\n";
    logger.Errorf("Run plugin[{}] failed: {}", kContainerCommander, ran.error().Message());
    const auto* exit = ran.error().As<executil::ExitError>();
    Exit(exit != nullptr && exit->exitCode > 0 ? exit->exitCode : 255);
  }
  return {};
}

}  // namespace morvex::agent
