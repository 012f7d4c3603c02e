// The guard daemon's log: one file per start in the executable's directory, lines
// "<local time> [LEVEL] <message>", written whole and unbuffered. Before the log is set up
// nothing is written.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::daemon {

enum class LogLevel { kError, kWarn, kInfo };

// Opens path (appending, created 0644, never through a link) as the process's log. An error
// when it cannot be opened or a log is set up already.
base::Result<void> install_log(const std::string& path);

void log_line(LogLevel level, std::string_view message);
inline void log_error(std::string_view message) { log_line(LogLevel::kError, message); }
inline void log_warn(std::string_view message) { log_line(LogLevel::kWarn, message); }
inline void log_info(std::string_view message) { log_line(LogLevel::kInfo, message); }

// The local time now in the strftime format.
std::string local_time_text(const char* format);

}  // namespace morvex::daemon
