#include "agent/rootcmd.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "interprocess/messagebus/grpclog/grpclog.h"

#ifndef MORVEX_AGENT_VERSION
#error "MORVEX_AGENT_VERSION must be defined by the build"
#endif
#ifndef MORVEX_GIT_HASH
#error "MORVEX_GIT_HASH must be defined by the build"
#endif

namespace morvex::agent {

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

namespace {

RootModes DefaultRootModes() {
  RootModes modes;
  modes.Register = [](const RegisterRequest&) {
    std::cout << "Register failed: managed-instance registration is not available in this build"
              << std::endl;
    return false;
  };
  modes.UnRegister = [] {
    std::cout << "unregister failed: managed-instance deregistration is not available in this "
                 "build"
              << std::endl;
    return false;
  };
  modes.Daemonize = [] { return base::Error("daemon mode is not available in this build"); };
  modes.ServiceAction = [](std::string_view action, std::ostream&) -> base::Result<void> {
    if (action == "run") {
      log::GetLogger().Info("morvex-service started");
      return {};
    }
    std::string_view verb = action == "remove" ? "uninstall" : action;
    return base::Fail(base::Errorf(
        "{} pellon failed: the system service wrapper is not available in this build", verb));
  };
  modes.RouteLibraryLogs = messagebus::grpclog::RouteLibraryLogs;
  return modes;
}

// "key=value" split at every "=": exactly two parts, else none.
std::optional<Tag> ParseTag(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || text.find('=', eq + 1) != std::string::npos) return std::nullopt;
  return Tag{text.substr(0, eq), text.substr(eq + 1)};
}

bool Given(cli::Context& ctx, std::string_view name) {
  cli::Flag* flag = ctx.Flags().Get(name);
  return flag != nullptr && flag->IsAssigned();
}

std::string ValueOf(cli::Context& ctx, std::string_view name) {
  cli::Flag* flag = ctx.Flags().Get(name);
  return flag != nullptr ? flag->GetValue().first : std::string();
}

}  // namespace

std::shared_ptr<cli::Flag> CallerFlag(cli::Flag flag) {
  flag.Category = "caller";
  return std::make_shared<cli::Flag>(std::move(flag));
}

RootModes& GetRootModes() {
  static RootModes modes = DefaultRootModes();
  return modes;
}

std::string_view AgentVersion() { return MORVEX_AGENT_VERSION; }

std::string_view GitHash() { return MORVEX_GIT_HASH; }

std::string ExecutableBaseName() {
  auto path = pathutil::ExecutablePath();
  return path ? pathutil::Base(*path) : "";
}

const std::vector<std::shared_ptr<cli::Flag>>& persistentFlags() {
  static const std::vector<std::shared_ptr<cli::Flag>> flags = {
      CallerFlag({.Name = "help",
                  .Shorthand = 'h',
                  .Short = {"print help", "打印帮助"},
                  .AssignedMode = cli::AssignedSwitch,
                  .Persistent = true}),
      CallerFlag({.Name = "LogPath",
                  .Shorthand = 'L',
                  .Short = {"log path", "日志路径"},
                  .AssignedMode = cli::AssignedSingle,
                  .Persistent = true}),
  };
  return flags;
}

const std::vector<std::shared_ptr<cli::Flag>>& rootFlags() {
  static const std::vector<std::shared_ptr<cli::Flag>> flags = {
      CallerFlag({.Name = "version",
                  .Shorthand = 'v',
                  .Short = {"print version", "打印版本"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "githash",
                  .Short = {"print git hash", "打印 git 哈希"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "install",
                  .Short = {"install pellon", "安装 pellon"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "remove",
                  .Short = {"remove pellon", "卸载 pellon"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "start",
                  .Short = {"start pellon", "启动 pellon"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "stop",
                  .Short = {"stop pellon", "停止 pellon"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "verbose",
                  .Shorthand = 'V',
                  .Short = {"enable verbose", "输出详细日志"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "register",
                  .Shorthand = 'r',
                  .Short = {"register as morvex managed instance", "注册为 morvex 托管实例"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "deregister",
                  .Shorthand = 'u',
                  .Short = {"unregister as morvex managed instance", "注销 morvex 托管实例"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "RegionId",
                  .Shorthand = 'R',
                  .Short = {"used in register mode", "注册模式下使用"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "tag",
                  .Shorthand = 'T',
                  .Short = {"used in register mode", "注册模式下使用"},
                  .AssignedMode = cli::AssignedRepeatable}),
      CallerFlag({.Name = "ActivationCode",
                  .Shorthand = 'C',
                  .Short = {"used in register mode", "注册模式下使用"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "ActivationId",
                  .Shorthand = 'I',
                  .Short = {"used in register mode", "注册模式下使用"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "NetworkMode",
                  .Shorthand = 'm',
                  .Short = {"used in register mode", "注册模式下使用"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "InstanceName",
                  .Shorthand = 'N',
                  .Short = {"used in register mode", "注册模式下使用"},
                  .AssignedMode = cli::AssignedSingle}),
      CallerFlag({.Name = "common",
                  .Shorthand = 'c',
                  .Short = {"run as common", "以普通方式运行"},
                  .AssignedMode = cli::AssignedSwitch}),
      CallerFlag({.Name = "daemon",
                  .Shorthand = 'd',
                  .Short = {"start as daemon", "以守护进程方式启动"},
                  .AssignedMode = cli::AssignedSwitch}),
  };
  return flags;
}

cli::Command& rootCmd() {
  static cli::Command root = [] {
    cli::Command cmd{
        .Name = "morvex-service",
        .Short = {"Morvex Pellon Service: the guest agent of this instance",
                  "Morvex Pellon Service: the guest agent of this instance"},
        .Usage = "morvex-service [subcommand] [flags]",
        .Run = runRootCommand,
    };
    for (const auto& flag : persistentFlags()) cmd.Flags().Add(flag);
    for (const auto& flag : rootFlags()) cmd.Flags().Add(flag);
    return cmd;
  }();
  return root;
}

Options parseOptions(cli::Context& ctx) {
  Options o;
  o.GetHelp = Given(ctx, "help");
  o.LogPath = ValueOf(ctx, "LogPath");
  o.GetVersion = Given(ctx, "version");
  o.GetGitHash = Given(ctx, "githash");
  o.Install = Given(ctx, "install");
  o.Remove = Given(ctx, "remove");
  o.Start = Given(ctx, "start");
  o.Stop = Given(ctx, "stop");
  o.IsVerbose = Given(ctx, "verbose");
  o.Register = Given(ctx, "register");
  o.DeRegister = Given(ctx, "deregister");
  o.Region = ValueOf(ctx, "RegionId");
  if (cli::Flag* tag = ctx.Flags().Get("tag")) o.Tags = tag->GetValues();
  o.ActivationCode = ValueOf(ctx, "ActivationCode");
  o.ActivationId = ValueOf(ctx, "ActivationId");
  o.NetWorkMode = ValueOf(ctx, "NetworkMode");
  o.InstanceName = ValueOf(ctx, "InstanceName");
  o.RunAsCommon = Given(ctx, "common");
  o.RunAsDaemon = Given(ctx, "daemon");
  return o;
}

base::Result<void> runRootCommand(cli::Context& ctx, const std::vector<std::string>& /*args*/) {
  Options o = parseOptions(ctx);
  RootModes& modes = GetRootModes();

  log::InitLog("morvex_pellon_main.log", o.LogPath, false);
  if (modes.RouteLibraryLogs) modes.RouteLibraryLogs();
  if (!o.LogPath.empty()) pathutil::SetScriptPath(o.LogPath);
  if (o.IsVerbose) util::SetVerboseMode(true);

  if (o.GetHelp) return {};  // the framework shows the help page instead of calling us
  if (o.GetVersion) {
    // The day's log file is opened by its first line.
    log::GetLogger().Infof("Print version: {}", AgentVersion());
    std::cout << AgentVersion() << "\n";
    return {};
  }
  if (o.GetGitHash) {
    log::GetLogger().Infof("Print git hash: {}", GitHash());
    std::cout << GitHash() << "\n";
    return {};
  }
  if (o.Register) {
    RegisterRequest request{
        .Region = o.Region,
        .Code = o.ActivationCode,
        .Id = o.ActivationId,
        .Name = o.InstanceName,
        .NetworkMode = o.NetWorkMode,
        .NeedRestart = true,
    };
    for (const auto& text : o.Tags) {
      auto tag = ParseTag(text);
      if (!tag) {
        std::cout << "Invalid tag: " << text << "\n";
        Exit(1);
      }
      request.Tags.push_back(std::move(*tag));
    }
    if (!modes.Register(request)) Exit(1);
    return {};
  }
  if (o.DeRegister) {
    if (!modes.UnRegister()) Exit(1);
    return {};
  }
  if (o.RunAsDaemon) {
    base::Error err = modes.Daemonize();
    std::cerr << "Failed to start morvex-service as daemon: " << err.Message() << "\n";
    Exit(1);
  }

  std::string_view action = o.Stop      ? "stop"
                            : o.Remove  ? "remove"
                            : o.Install ? "install"
                            : o.Start   ? "start"
                                        : "run";
  auto done = modes.ServiceAction(action, std::cout);
  if (!done && action == "run") log::GetLogger().Info(done.error().Message());
  return done;
}

}  // namespace morvex::agent
