#include "agent/listcontainerscmd.h"

#include <fmt/format.h>

namespace morvex::agent {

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

base::Result<void> runListContainersCmd(cli::Context& /*ctx*/,
                                        const std::vector<std::string>& /*args*/) {
  return base::Fail(
      base::Error("list-containers: the container commander is not available in this build"));
}

}  // namespace morvex::agent
