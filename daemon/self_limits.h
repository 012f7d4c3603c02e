// The daemon's limits on itself: its control groups and its heart-beat sampler.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace morvex::daemon {

// Sets up the daemon's control groups.
base::Result<void> init_cgroup();
// Puts process pid into the groups; logs its own failures.
void check_cgroups(pid_t pid);
// Starts the heart-beat sampler and returns at once.
void start_heart_beat();
// Stops the sampler.
void stop_heart_beat();

}  // namespace morvex::daemon
