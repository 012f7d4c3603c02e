// Package machineid: the operating system's machine id, which the heart-beat sends on first
// contact. Depends on common/instance only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::machineid {

// The sources, in order: "/var/lib/dbus/machine-id", "/etc/machine-id",
// "/sys/class/dmi/id/product_uuid".
const std::vector<std::string>& DefaultFiles();

// The first source that can be read, trimmed (an empty file gives an empty id); when none
// can, an empty id and the last source's error.
base::Result<std::string> machineID(const std::vector<std::string>& files);
base::Result<std::string> GetMachineID();

}  // namespace morvex::machineid
