// The entry package of morvex-service: the root command line with its option table and
// modes, and the declarations of the subcommands configure, data-encryption and
// list-containers. Built on the command-line framework (cli); the modes reach the rest of
// the agent through the hooks of RootModes.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/cli.h"

namespace morvex::agent {

// The parsed root options. A text is the flag's value when given, else empty.
struct Options {
  bool GetHelp = false;
  bool GetVersion = false;
  bool GetGitHash = false;
  bool Install = false;
  bool Remove = false;
  bool Start = false;
  bool Stop = false;
  bool Register = false;
  bool DeRegister = false;
  std::string Region;
  std::vector<std::string> Tags;  // every value of --tag, in command-line order
  std::string ActivationCode;
  std::string ActivationId;
  std::string NetWorkMode;
  std::string InstanceName;
  bool RunAsCommon = false;
  bool RunAsDaemon = false;
  std::string LogPath;
  bool IsVerbose = false;
};

// One registration tag, "key=value" on the command line.
struct Tag {
  std::string Key;
  std::string Value;
};

// What the register mode passes on.
struct RegisterRequest {
  std::string Region{};
  std::string Code{};  // the activation code
  std::string Id{};    // the activation id
  std::string Name{};  // the instance name
  std::string NetworkMode{};
  bool NeedRestart = true;
  std::vector<Tag> Tags{};
};

// The work behind the root command line's modes. Each default fails clearly (status 1)
// until the agent's start-up wires the real operation in; "run" by default logs one line.
struct RootModes {
  // Registers the machine as a managed instance, printing its own messages on standard
  // output; true when registered.
  std::function<bool(const RegisterRequest& request)> Register;
  // Withdraws the registration (restart on), printing its own messages; true when the
  // server confirmed.
  std::function<bool()> UnRegister;
  // Starts the program again detached; returns only on failure, with the error.
  std::function<base::Error()> Daemonize;
  // One service action: "stop", "remove", "install", "start" or "run". Writes
  // "<action> pellon ok" to `out` on success (nothing for "run"); errors read
  // "stop pellon failed: ...", "uninstall pellon failed: ...", and so on.
  std::function<base::Result<void>(std::string_view action, std::ostream& out)> ServiceAction;
  // Routes the log output of the libraries' own logging into the process logger, each
  // line carrying the field "logger" (gRPC's, by default).
  std::function<void()> RouteLibraryLogs;
};

// The process-wide hooks, holding the defaults until they are replaced.
RootModes& GetRootModes();

// The agent's version (four dot-separated numbers) and the build's revision id (40
// hexadecimal digits), both fixed when the program is built.
std::string_view AgentVersion();
std::string_view GitHash();

// The part of the running executable's resolved path after the last "/" ("" when it
// cannot be read).
std::string ExecutableBaseName();

// Ends the process with status after flushing what was printed.
[[noreturn]] void Exit(int status);

// A new shared flag of the category "caller", the one every flag of the agent has.
std::shared_ptr<cli::Flag> CallerFlag(cli::Flag flag);

// The root command line's flags: the persistent list (help, LogPath) and the root list.
const std::vector<std::shared_ptr<cli::Flag>>& persistentFlags();
const std::vector<std::shared_ptr<cli::Flag>>& rootFlags();
// The root command "morvex-service", holding both lists (persistent first); built on
// first use, without subcommands (main adds them).
cli::Command& rootCmd();

Options parseOptions(cli::Context& ctx);
// Chooses and runs one mode: version, githash, register, deregister, daemon, then the
// service actions stop, remove, install, start, else run as the service.
base::Result<void> runRootCommand(cli::Context& ctx, const std::vector<std::string>& args);

}  // namespace morvex::agent
