// Stand-ins until the control groups and the sampler exist: no limits, no sampling.
#include "daemon/self_limits.h"

namespace morvex::daemon {

base::Result<void> init_cgroup() { return {}; }
void check_cgroups(pid_t) {}
void start_heart_beat() {}
void stop_heart_beat() {}

}  // namespace morvex::daemon
