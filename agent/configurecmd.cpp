#include "agent/configurecmd.h"

#include <fmt/format.h>

#include <iostream>
#include <string_view>

#include "agent/rootcmd.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "interprocess/configure/client/client.h"
#include "interprocess/configure/server/server.h"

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

namespace {

bool Given(const cli::Context& ctx, std::string_view name) {
  const cli::Flag* flag = ctx.Flags().Get(name);
  return flag != nullptr && flag->IsAssigned();
}

// Writes text and a line feed to standard error and ends the process with status 1.
[[noreturn]] void Refuse(const std::string& text) {
  std::cerr << text << "\n";
  Exit(1);
}

void Print(const configure::ConfItemList& items) {
  std::string out;
  for (const auto& item : items) out += fmt::format("{}={}\n", item.Name, item.Value);
  std::cout << out;
}

}  // namespace

base::Result<void> getConfig(cli::Context& ctx, const std::vector<std::string>& /*args*/) {
  if (!Given(ctx, "runtime")) {
    Print(configure::server::GetConfLocal(log::GetLogger()));
    return {};
  }
  auto items = configure::client::GetConf(true);
  if (!items) Refuse(items.error().Message());
  Print(*items);
  return {};
}

base::Result<void> setConfig(cli::Context& ctx, const std::vector<std::string>& /*args*/) {
  const bool runtime = Given(ctx, "runtime");
  const bool crossVersion = Given(ctx, "cross-version");
  std::vector<std::string> items;
  if (const cli::Flag* item = ctx.Flags().Get("item")) items = item->GetValues();
  if (runtime && crossVersion) {
    Refuse(fmt::format("`--{}` and `--{}` are in conflict", "runtime", "cross-version"));
  }
  // Every item is checked before anything is sent or written.
  std::vector<std::string> pairs;
  pairs.reserve(2 * items.size());
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 == item.size()) {
      Refuse(fmt::format("invalid item `{}`", item));
    }
    pairs.push_back(item.substr(0, eq));
    pairs.push_back(item.substr(eq + 1));
  }
  auto set = runtime ? configure::client::SetConf(pairs, true, false)
                     : flagging::UpdateConfigFile(log::GetLogger(), pairs, crossVersion);
  if (!set) Refuse(set.error().Message());
  return {};
}

base::Result<void> reloadConfig(cli::Context& /*ctx*/, const std::vector<std::string>& /*args*/) {
  if (auto reloaded = configure::client::ReloadConf(); !reloaded) {
    Refuse(reloaded.error().Message());
  }
  return {};
}

}  // namespace morvex::agent
