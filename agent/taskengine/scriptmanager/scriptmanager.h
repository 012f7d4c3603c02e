// Package scriptmanager: task script files: CR LF line ends for Windows-style scripts, and
// writing a script file that must not exist yet. Depends on base only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::scriptmanager {

// "script file existed": one value for the process, recognised with Is().
const base::Error& ErrScriptFileExists();

// Every LF that starts the text or does not follow a CR becomes CR LF; everything else,
// lone CRs included, is copied unchanged.
std::string NormalizeCRLF(std::string_view text);

// Creates the file at path with mode 0600 and writes content into it. Anything already at
// the path (a file, a directory, a link, dangling or not) gives ErrScriptFileExists and is
// left untouched; a link is never followed. A failed write removes the file it created and
// returns the error (errno kept). Nothing is synced; the caller sets the final mode.
base::Result<void> SaveScriptFile(const std::string& path, std::string_view content);

}  // namespace morvex::scriptmanager
