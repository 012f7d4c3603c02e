// What the files of package statemanager share among themselves.
#pragma once

#include "base/clock.h"

namespace morvex::statemanager::internal {

// The wall-clock time now, from the test hooks' clock when one is set.
base::SystemTime Now();

// Forgets the memory copy of the configuration list.
void ResetConfigCacheForTest();

}  // namespace morvex::statemanager::internal
