// Package pluginmanager: the plug-in manager program vyq-plugin-manager: its command line
// (rootcmd.h), the failure printer and exit codes, the operations it dispatches to, and
// the runner that starts plug-in programs and reports their status (executor.h). Depends
// on base, common (log, flagging, apiserver, metrics, the process runner, the plug-in
// library) and cli; never on the agent's packages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "pluginmanager/options.h"

namespace morvex::pluginmanager {

// The program version, the same as the agent's.
std::string_view Version();

// One per run: creating it sets the plug-in library's PLUGINDIR to the plug-in directory.
class PluginManager {
 public:
  // The plug-in directory's error when it cannot be found or created.
  static base::Result<PluginManager> New(bool verbose);

  bool Verbose() const { return verbose_; }

  // The operations; each returns its exit code and its error (none on success).
  std::pair<int, std::optional<base::Error>> List(const std::string& pluginName, bool local);
  std::pair<int, std::optional<base::Error>> VerifyPlugin(const VerifyFetchOptions& fetch,
                                                          const ExecuteParams& params);
  std::pair<int, std::optional<base::Error>> ShowPluginStatus();
  std::pair<int, std::optional<base::Error>> ExecutePlugin(const ExecFetchOptions& fetch,
                                                           const ExecuteParams& params);
  std::pair<int, std::optional<base::Error>> RemovePlugin(const std::string& pluginName);

 private:
  explicit PluginManager(bool verbose) : verbose_(verbose) {}
  bool verbose_ = false;
};

// Whether "--verbose" was given (operations print and log more).
bool IsVerbose();
void SetVerbose(bool verbose);

// The failure printer of every operation: prints "<function> <name>: <tip>\n" on standard
// output, where name is the code's name in the exit-code table ("UNKNOWN" for a code it
// lacks) followed by "." and the errno phrase when err's chain carries a known error number.
// Returns the code unchanged and that name.
std::pair<int, std::string> errProcess(std::string_view function, int code,
                                       const std::optional<base::Error>& err, std::string_view tip);

}  // namespace morvex::pluginmanager
