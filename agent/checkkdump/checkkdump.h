// Package checkkdump: tells the server once a day whether the kernel crash-dump service is
// enabled. The service's name and the form of the check (systemctl, or chkconfig where
// systemd does not run) are worked out once, when the timer starts; each run sends the
// "agent.kdump" event with the status "ON" or "OFF". Depends on base, common (metrics,
// process, osutil, util) and the timer manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace morvex::timermanager {
class TimerManager;
}

namespace morvex::checkkdump {

// Platform names that contain the key give the distribution, tried in this order.
inline constexpr std::pair<std::string_view, std::string_view> distroMap[] = {
    {"Debian", "debian"},
    {"Ubuntu", "ubuntu"},
    {"SUSE Linux", "suse"},
};

// Decides the service and the form of the check, then starts a 24-hour timer on the
// process's timer manager whose first run is at once. The timer manager's error when the
// timer cannot be created or started.
base::Result<void> CheckKdumpTimer();

// The timer's job: the status, then the event (an error of the status is logged).
void doCheck();

struct Status {
  std::string value;               // "ON" or "OFF"
  std::optional<base::Error> err;  // the command could not be run
};
Status serviceStatus();

// The major release as lsb_release prints it, line ends removed.
base::Result<std::string> getLinuxOsMajorVer();

namespace internal {
// What CheckKdumpTimer decided.
struct Decision {
  bool serviceType = false;  // the chkconfig form
  std::string distribution;
  std::string majorVer;
  std::string kdumpServiceName;
};
Decision GetDecisionForTest();
// The timer manager CheckKdumpTimer uses (null: the process's).
void SetTimerManagerForTest(timermanager::TimerManager* manager);
}  // namespace internal

}  // namespace morvex::checkkdump
