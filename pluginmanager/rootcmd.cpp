#include "pluginmanager/rootcmd.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/qzuread/qzuread.h"
#include "common/util/envutil/envutil.h"
#include "pluginmanager/pluginmanager.h"

namespace morvex::pluginmanager {
namespace {

std::shared_ptr<cli::Flag> CallerFlag(cli::Flag flag) {
  flag.Category = "caller";
  return std::make_shared<cli::Flag>(std::move(flag));
}

std::shared_ptr<cli::Flag> Switch(std::string name, char32_t letter, std::string_view help,
                                  bool persistent = false) {
  return CallerFlag({.Name = std::move(name),
                     .Shorthand = letter,
                     .Short = i18n::Text(help),
                     .AssignedMode = cli::AssignedSwitch,
                     .Persistent = persistent});
}

std::shared_ptr<cli::Flag> Value(std::string name, char32_t letter, std::string_view help) {
  return CallerFlag({.Name = std::move(name),
                     .Shorthand = letter,
                     .Short = i18n::Text(help),
                     .AssignedMode = cli::AssignedSingle});
}

bool Given(cli::Context& ctx, std::string_view name) {
  cli::Flag* flag = ctx.Flags().Get(name);
  return flag != nullptr && flag->IsAssigned();
}

std::string ValueOf(cli::Context& ctx, std::string_view name) {
  cli::Flag* flag = ctx.Flags().Get(name);
  return flag != nullptr && flag->IsAssigned() ? flag->GetValue().first : std::string();
}

// An optional sign and decimal digits, as a 64-bit integer.
base::Result<int64_t> ParseInteger(const std::string& text) {
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  std::string_view digits = number;
  if (number.data() == text.data() && !digits.empty() && digits.front() == '-') {
    digits.remove_prefix(1);
  }
  bool syntaxOk = !digits.empty();
  for (char c : digits) syntaxOk = syntaxOk && c >= '0' && c <= '9';
  if (!syntaxOk) return base::Fail(base::Errorf("parse integer \"{}\": invalid syntax", text));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return base::Fail(base::Errorf("parse integer \"{}\": value out of range", text));
  }
  return n;
}

// Ends the process with code after what was printed has left.
[[noreturn]] void ExitNow(int code) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code & 0xff);
}

}  // namespace

const std::vector<std::shared_ptr<cli::Flag>>& AddFlags() {
  static const std::vector<std::shared_ptr<cli::Flag>> flags = {
      Switch("help", 'h', "--help, print this page", true),
      Switch("version", 'v', "--version, print version", true),
      Switch("local", 'L', " "),
      Value("plugin", 'P', "select plugin by name"),
      Value("pluginId", 0, "select plugin by id"),
      Value("pluginVersion", 'n', "set plugin version"),
      Value("params", 'p', "set params for plugin with separator, set separator by --separator"),
      Value("paramsV2", 0, "set params for plugin without separator"),
      Value("url", 'u', "set plugin's url"),
      Value("separator", 's', "set separator to split plugin's params, default is [,]"),
      Value("file", 'F', "select plugin file"),
      Switch("verbose", 'V', "--verbose, log more", true),
      Switch("list", 'l',
             "--list, show all plugins\n\t--list --local, only show installed plugins"),
      Switch("verify", 'f', "--verify --url <> --params <>, verify plugin"),
      Switch("status", 'S', "--status, print all plugins status"),
      Switch("exec", 'e',
             "--exec --plugin <> --params <>, execute plugin online\n\t--exec --local --plugin <> "
             "--params <>, execute plugin from local\n\t--exec --file <> --params <>, execute "
             "plugin from file"),
      Value("fetchTimeout", 0,
            "Maximum time in seconds that you allow vyq-plugin-manger to fetch the plugin. By "
            "default is 20 seconds. 0 means no time limit on fetching"),
      Value("timeout", 0,
            "Maximum time in seconds that you allow the plugin to run. By default the value "
            "defined in plugin is used. 0 means no time limit on execution"),
      Switch("remove", 'r',
             "--remove --plugin <>, remove local plugin, will delete plugin's directories"),
  };
  return flags;
}

const std::vector<std::shared_ptr<cli::Flag>>& AddPlatformSpecificFlags() {
  static const std::vector<std::shared_ptr<cli::Flag>> flags = {
      Switch("experimental-foreground", 0,
             "(experimental) make plugin interactive when running in terminal", true),
  };
  return flags;
}

cli::Command& rootCmd() {
  static cli::Command root = [] {
    cli::Command cmd{
        .Name = "vyq-plugin-manager",
        .Short =
            i18n::Text(std::string("Tanquil Cloud Pellon Plugin Manager Line Interface Version ") +
                       std::string(Version())),
        .Usage = "vyq-plugin-manager [Flags]",
        .EnableUnknownFlag = true,
        .Run = execute,
    };
    for (const auto& flag : AddFlags()) cmd.Flags().Add(flag);
    for (const auto& flag : AddPlatformSpecificFlags()) cmd.Flags().Add(flag);
    return cmd;
  }();
  return root;
}

base::Result<void> execute(cli::Context& ctx, const std::vector<std::string>&) {
  const bool verbose = Given(ctx, "verbose");
  auto manager = PluginManager::New(verbose);
  if (!manager) return base::Fail(manager.error());

  const bool version = Given(ctx, "version"), list = Given(ctx, "list"),
             local = Given(ctx, "local"), verify = Given(ctx, "verify"),
             status = Given(ctx, "status"), exec = Given(ctx, "exec"),
             remove = Given(ctx, "remove");
  const std::string plugin = ValueOf(ctx, "plugin"), pluginId = ValueOf(ctx, "pluginId"),
                    pluginVersion = ValueOf(ctx, "pluginVersion"), params = ValueOf(ctx, "params"),
                    paramsV2 = ValueOf(ctx, "paramsV2"), url = ValueOf(ctx, "url"),
                    separator = ValueOf(ctx, "separator"), file = ValueOf(ctx, "file");

  int64_t fetchTimeout = 20;
  if (Given(ctx, "fetchTimeout")) {
    std::string text = ValueOf(ctx, "fetchTimeout");
    auto n = ParseInteger(text);
    if (!n) {
      return base::Fail(
          base::Errorf("Invalid fetch timeout argument \"{}\": {}", text, n.error().Message()));
    }
    fetchTimeout = *n;
  }
  ExecuteParams executeParams;
  executeParams.Params = params;
  executeParams.Separator = separator;
  executeParams.ParamsV2 = paramsV2;
  executeParams.Foreground = Given(ctx, "experimental-foreground");
  if (Given(ctx, "timeout")) {
    std::string text = ValueOf(ctx, "timeout");
    auto n = ParseInteger(text);
    if (!n) {
      return base::Fail(base::Errorf("Invalid timeout argument for execution \"{}\": {}", text,
                                     n.error().Message()));
    }
    executeParams.OptionalExecutionTimeoutInSeconds = *n;
  }

  const log::Logger& logger = log::GetLogger();
  if (verbose) {
    logger
        .WithFields({{"verbose", verbose},
                     {"list", list},
                     {"local", local},
                     {"verify", verify},
                     {"status", status},
                     {"exec", exec},
                     {"plugin", plugin},
                     {"pluginId", pluginId},
                     {"pluginversion", pluginVersion},
                     {"params", params},
                     {"paramsV2", paramsV2},
                     {"url", url},
                     {"separator", separator},
                     {"file", file}})
        .Info("Command-line options");
  }

  std::pair<int, std::optional<base::Error>> outcome{0, std::nullopt};
  if (version) {
    std::cout << Version() << "\n";
  } else if (list) {
    outcome = manager->List(plugin, local);
  } else if (verify) {
    outcome =
        manager->VerifyPlugin({.Url = url, .FetchTimeoutInSeconds = fetchTimeout}, executeParams);
  } else if (status) {
    outcome = manager->ShowPluginStatus();
  } else if (exec) {
    outcome = manager->ExecutePlugin({.File = file,
                                      .PluginName = plugin,
                                      .PluginId = pluginId,
                                      .Version = pluginVersion,
                                      .Local = local,
                                      .FetchTimeoutInSeconds = fetchTimeout},
                                     executeParams);
  } else if (remove) {
    outcome = manager->RemovePlugin(plugin);
  } else {
    rootCmd().PrintFlags(ctx);
  }

  auto& [code, err] = outcome;
  if (err) logger.WithError(*err).Error("Operation failed");
  if (code != 0) ExitNow(code);
  if (err) std::cout << err->Message() << "\n";
  std::cout.flush();
  return {};
}

int Main(int argc, char** argv) {
  cli::SetVersion(std::string(Version()));
  // The agent parses this program's output, standard error included ("--status"): the log
  // never falls back to it.
  log::SetStandardErrorFallback(false);
  log::InitLog("vyq_plugin_manager.log", "", true);
  flagging::InitConfig(log::GetLogger());
  apiserver::InstallDefaultProviders(flagging::GetApiserverTryPreset);
  apiserver::SetCheckQzuRegionFunc(qzuread::CheckQzuRegionByRegionID);
  log::GetLogger().SetErrorCallback([](const base::Error&) {});
  i18n::SetLanguage("en");
  envutil::ClearExecErrDot();

  cli::Command& root = rootCmd();
  cli::Context ctx(std::make_shared<cli::FlagSet>(), nullptr, &std::cout);
  ctx.EnterCommand(root);
  ctx.SetCompletion(cli::ParseCompletionForShell());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  root.Execute(ctx, std::move(args));
  std::cout.flush();
  return 0;
}

}  // namespace morvex::pluginmanager
