// A CPU profile of the whole process: SIGPROF at 100 Hz of the process's CPU time for a
// given span, each signal's stack walked into a buffer made before the timer starts, then
// written as a gzip-compressed profile in the pprof format (protocol buffers). One profile
// at a time in the process.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace morvex::perfmon {

// The compressed profile of the next `length` of CPU time sampling; "cpu profiling already
// in use" while another runs, or the error of setting the signal handler or the timer.
// The previous SIGPROF handler and profiling timer are restored on every path.
base::Result<std::string> CollectCpuProfile(std::chrono::milliseconds length);

inline constexpr int kProfileHz = 100;

}  // namespace morvex::perfmon
