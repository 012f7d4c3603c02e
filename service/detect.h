// Which init system is in charge, and whether the process runs outside its control.
#pragma once

#include <string>

#include "base/error.h"
#include "service/service.h"

namespace morvex::service {

// The systemd run directory exists, or process 1's name is "systemd".
bool isSystemd(const Probes& probes);
// The upstart bridge exists, or initctl reports itself as upstart's.
bool isUpstart(const Probes& probes);
// One of the first six lines of `cgroupFile` names docker or lxc.
base::Result<bool> isInContainer(const std::string& cgroupFile);
// In a container, or the parent process is not process 1.
base::Result<bool> isInteractive(const Probes& probes);

}  // namespace morvex::service
