// Running the init system's tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::service {

// The exit status of a command that ended on its own, as an error detail.
struct ExitStatusDetail : base::ErrorDetail {
  explicit ExitStatusDetail(int s) : status(s) {}
  int status;  // -1 when a signal ended the command
};

struct CommandResult {
  int exitStatus = 0;  // the command's status, -1 for a signal, 0 when it did not run
  std::string output;  // its standard output when asked for
  std::optional<base::Error> error;
};

// `command` quoted as "..." with backslash escapes, for error texts.
std::string Quote(const std::string& command);

// The program `name` names, as runCommand finds it: unchanged when it holds a "/", else
// executil::LookPath (the first regular file with an execute bit in the absolute
// directories of PATH; empty and relative entries are skipped).
base::Result<std::string> LookPath(const std::string& name);

// Runs `command` with `args` through executil::Command: standard input from the null
// device, standard output kept when `readStdout` is set (else the null device), standard
// error to the null device. Waits for the end without a time limit. A non-zero
// exit gives that status, the output and the error "exit status N" (a signal: -1 and
// "signal: <name>"). A failed start gives status 0 and "<quoted command> failed: <cause>".
// The child starts with an empty signal mask and default signal dispositions.
CommandResult runCommand(const std::string& command, bool readStdout,
                         const std::vector<std::string>& args);

}  // namespace morvex::service
