// Runs the external provider program: a child process with an argument vector, a time
// limit and a cap on what it may print. Kept here because the shared packages may not use
// the agent's process runner.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace morvex::apiserver {

// What a run printed, and why it failed (none on exit status 0).
struct ProgramRun {
  std::string stdoutText;
  std::string stderrText;
  std::optional<base::Error> err;
};

// Runs path with no arguments (argv[0] is path), the current environment, /dev/null as
// standard input, standard output and standard error captured, in a process group of its
// own. The run fails when the program cannot start, ends with a status other than 0 or by
// a signal, is still running after timeLimit, or prints more than outputLimit bytes on
// either stream; in the last two cases its process group is killed, and so it is by
// KillProviderChildren (provider_children.h) when the agent stops. Whatever was captured
// comes back also on failure.
ProgramRun RunProgram(const std::string& path, std::chrono::milliseconds timeLimit,
                      size_t outputLimit);

// Whether path may be run with this process's rights: a regular file (links followed)
// owned by root or by the effective user, and not writable by group or others.
base::Result<void> CheckProgramTrusted(const std::string& path);

}  // namespace morvex::apiserver
