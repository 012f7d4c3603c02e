// Test-only: one test of the running test binary run again in a child process with one
// more environment entry, for code that reads a setting once at start (DEBUG=sdk, say).
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::doubles {

// Runs the test named test ("Suite.Name") of this binary in a child whose environment is
// this one plus extraEnv ("NAME=value") and gives its standard output and error; a child
// that cannot run, or ends with a failure, is the error, with the output in its text.
base::Result<std::string> RunTestInChild(const std::string& test, const std::string& extraEnv);

}  // namespace morvex::doubles
