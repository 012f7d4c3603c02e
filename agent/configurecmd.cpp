#include "agent/configurecmd.h"

#include <fmt/format.h>

#include "agent/rootcmd.h"

namespace morvex::agent {

const std::shared_ptr<cli::Flag>& runtimeFlag() {
  static const auto flag = CallerFlag({.Name = "runtime",
                                       .Short = {"For runtime only.", "仅对当前运行时生效."},
                                       .AssignedMode = cli::AssignedSwitch});
  return flag;
}

const std::shared_ptr<cli::Flag>& crossVersionFlag() {
  static const auto flag = CallerFlag({.Name = "cross-version",
                                       .Short = {"Effective across versions.", "跨版本范围生效."},
                                       .AssignedMode = cli::AssignedSwitch});
  return flag;
}

const std::shared_ptr<cli::Flag>& itemFlag() {
  static const auto flag = CallerFlag(
      {.Name = "item",
       .Short = {"Specify configuration in the key=value format.", "按照 key=value 的格式指定配置"},
       .AssignedMode = cli::AssignedRepeatable});
  return flag;
}

const std::string& getConfigSample() {
  static const std::string sample =
      fmt::format("{} {} {} [--{}]", ExecutableBaseName(), "configure", "get", "runtime");
  return sample;
}

const std::string& setConfigSample() {
  static const std::string sample = [] {
    std::string exe = ExecutableBaseName();
    return fmt::format("{} {} {} --{} key=value", exe, "configure", "set", "item") +
           fmt::format("\n  {} {} {} --{} --{} key=value", exe, "configure", "set", "runtime",
                       "item") +
           fmt::format("\n  {} {} {} --{} --{} key=value", exe, "configure", "set", "cross-version",
                       "item");
  }();
  return sample;
}

cli::Command& getConfigSubSubCmd() {
  static cli::Command cmd = [] {
    cli::Command c{
        .Name = "get",
        .Short = {"Get configurations.", "查看配置."},
        .Usage = "get [flags]",
        .Sample = getConfigSample(),
        .Run = getConfig,
    };
    c.Flags().Add(runtimeFlag());
    return c;
  }();
  return cmd;
}

cli::Command& setConfigSubSubCmd() {
  static cli::Command cmd = [] {
    cli::Command c{
        .Name = "set",
        .Short = {"Set configurations.", "修改配置."},
        .Usage = "set [flags]",
        .Sample = setConfigSample(),
        .Run = setConfig,
    };
    c.Flags().Add(runtimeFlag());
    c.Flags().Add(crossVersionFlag());
    c.Flags().Add(itemFlag());
    return c;
  }();
  return cmd;
}

cli::Command& reloadConfigSubSubCmd() {
  static cli::Command cmd{
      .Name = "reload",
      .Short = {"Reload configurations.", "重新加载配置."},
      .Usage = "reload",
      .Run = reloadConfig,
  };
  return cmd;
}

cli::Command& configureSubCmd() {
  static cli::Command& cmd = []() -> cli::Command& {
    static cli::Command group{
        .Name = "configure",
        .Short = {"Manage configuration items", "管理配置项"},
    };
    group.AddSubCommand(getConfigSubSubCmd());
    group.AddSubCommand(setConfigSubSubCmd());
    group.AddSubCommand(reloadConfigSubSubCmd());
    return group;
  }();
  return cmd;
}

base::Result<void> getConfig(cli::Context& /*ctx*/, const std::vector<std::string>& /*args*/) {
  return base::Fail(base::Error("configure get is not available in this build"));
}

base::Result<void> setConfig(cli::Context& /*ctx*/, const std::vector<std::string>& /*args*/) {
  return base::Fail(base::Error("configure set is not available in this build"));
}

base::Result<void> reloadConfig(cli::Context& /*ctx*/, const std::vector<std::string>& /*args*/) {
  return base::Fail(base::Error("configure reload is not available in this build"));
}

}  // namespace morvex::agent
