// The PowerShell side shared by the Windows-only gatherers: the command executor, a script's
// run, and the decoding of its marked JSON output. On this system "powershell" is never
// started: the real executor refuses it without searching PATH. Depends on base, the
// process logger, stringutil and strictjson.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/log/log.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::inventory::gatherers::powershell {

inline constexpr std::string_view kPowershell = "powershell";
// The most bytes of a script's output that are read.
inline constexpr std::size_t kMaxOutputBytes = 16u << 20;

// Runs name with args, standard output and standard error together into out.
using Executor = std::function<base::Result<void>(
    const std::string& name, const std::vector<std::string>& args, std::string& out)>;

// The executor of this system: "powershell" can't run here, so every call fails as a
// start failure would, and nothing is looked up or started.
base::Result<void> SystemExecutor(const std::string& name, const std::vector<std::string>& args,
                                  std::string& out);

// How a package logs a failed run.
struct RunLog {
  log::Level level = log::Level::kError;
  std::string_view failText = "Failed to execute command : {} {} with error - {}";
};

// Runs "powershell" with one argument, the script, a blank and argText. On failure logs
// (script, argText, error), logs the output at debug level and returns the error "Command
// failed with error: <output>".
base::Result<std::string> executePowershellCommands(const Executor& run, const std::string& script,
                                                    const std::string& argText,
                                                    const RunLog& how = {});

// What a script's run gave and how far its decoding came.
struct Output {
  std::string text;  // with line ends removed and marked fields replaced
  base::Result<void> replaced;
};

// Runs the script and prepares its output; "Executing command: " and the failure are logged.
base::Result<Output> RunScript(const Executor& run, const std::string& script,
                               std::string_view beforeCleanupText, const RunLog& how,
                               std::string_view startMarker, std::string_view endMarker);

// Decodes a JSON list of records from text; the error "Unable to parse command output -
// <reason>" is logged.
template <typename Record>
base::Result<void> DecodeRecords(const std::string& text, std::vector<Record>& records) {
  std::vector<Record> decoded;
  if (auto r = strictjson::Unmarshal(text, decoded); !r) {
    base::Error err = base::Errorf("Unable to parse command output - {}", r.error().Message());
    log::GetLogger().Error(err.Message());
    log::GetLogger().Debug("Error parsing command output - no data to return");
    return base::Fail(err);
  }
  records = std::move(decoded);
  return {};
}

// A PowerShell single-quoted literal of text: it stands for text alone, whatever it holds.
std::string Quote(std::string_view text);

}  // namespace morvex::inventory::gatherers::powershell
