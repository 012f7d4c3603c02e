// The updater program morvex_pellon_update: one job per run, chosen on the command line:
// check the server for a new agent version and install it, install a package given by URL
// and MD5, or run the install script of a version already unpacked. Exit status 0 on
// success, 1 on any failure, 2 for a command line that cannot be parsed.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace morvex::update {

// Asks the server once whether a new version is due and installs it when it is.
base::Result<void> doCheckUpdate();
// Downloads url to "morvex-pellon_<version>.zip" in the working directory, checks its MD5,
// removes the version directories older than this program's, unpacks it into the install
// directory, checks the new agent executable and runs the new version's install script. An
// empty version is taken from the URL.
base::Result<void> doUpdate(const std::string& url, const std::string& md5,
                            const std::string& version);
// Runs the install script; a failure is reported to the server.
base::Result<void> doInstall(const std::string& scriptPath);
// Makes the script executable and runs it as that one file (through "/bin/sh" when it has no
// interpreter line), its output and errors logged together.
base::Result<void> ExecuteUpdateScript(const std::string& scriptPath);

// The program's entry; returns the exit status.
int Main(int argc, char** argv);

// Tests only: how long a download may go without a byte from the server.
void SetDownloadIdleLimitForTest(std::chrono::milliseconds limit);

}  // namespace morvex::update
