// Package fileutil: file tests that never fail and writing a whole text file. Depends on
// base only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::fileutil {

// True unless a status query of the path (links followed) fails because the path does
// not exist. Other failures (a denied search permission on the way) count as existing; a
// link whose target is missing counts as not existing.
bool CheckFileIsExist(const std::string& path);

// True when the path, made absolute against the working directory, can be queried (links
// followed) and has the owner-execute bit (0100) set. Group and other bits and the kind
// of file are not looked at.
bool CheckFileIsExecutable(const std::string& path);

// Writes the whole text into the file, creating it with mode 0666 (less the umask) or
// truncating it first. A symbolic link at the path is refused (ELOOP), never followed.
// Returns the system's error unchanged.
base::Result<void> WriteStringToFile(const std::string& path, std::string_view text);

}  // namespace morvex::fileutil
