// Helpers shared by the files of package instance: paths in the hybrid directory, whole-file
// reads and replacements, and running a hardware-fact program for its output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvex::instance::internal {

// The path of a file in the hybrid directory; "" when the directory is unknown. A directory
// that could not be created still names the path it wanted.
std::string HybridFile(const char* name);

// s without white space at both ends.
std::string TrimSpace(std::string_view s);

// The hybrid file `name`, trimmed, or "" on any failure.
std::string ReadTrimmed(const char* name);

// Replaces path with exactly data, owner-only (0600) whatever stood at path before
// (base::ReplaceFile). "write <path>: ..." on failure; nothing is left behind then.
base::Result<void> ReplaceFile(const std::string& path, std::string_view data);

// Runs program (a name without "/" is searched in the absolute entries of PATH) with args,
// standard input and standard error on /dev/null, in a process group of its own, and returns
// its standard output. Fails when it cannot start, exits with a status other than 0, is
// ended by a signal or still runs after timeLimit (its group is killed then).
base::Result<std::string> Output(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeLimit);

}  // namespace morvex::instance::internal
