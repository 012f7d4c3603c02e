#include "daemon/self_limits.h"

#include "daemon/log.h"
#include "daemon/report.h"

namespace morvex::daemon {

HeartBeatHooks heart_beat_hooks() {
  HeartBeatHooks hooks;
  hooks.maxCpu = &max_cpu;
  hooks.maxRss = &max_rss;
  hooks.logError = [](std::string_view line) { log_error(line); };
  hooks.sendExitReport = [](const std::string& status) { send_exit_report(status); };
  return hooks;
}

}  // namespace morvex::daemon
