// The daemon's limits on itself (daemon/utils cgroup.h and perfmon.h), wired to its log,
// its shared maxima and its exit report.
#pragma once

#include "daemon/utils/cgroup.h"
#include "daemon/utils/perfmon.h"

namespace morvex::daemon {

// What the heart-beat thread of the daemon works with: max_cpu, max_rss, the daemon log,
// send_exit_report and _exit.
HeartBeatHooks heart_beat_hooks();

}  // namespace morvex::daemon
