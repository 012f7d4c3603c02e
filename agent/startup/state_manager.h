// The start-up's view of the state manager, over package statemanager.
#pragma once

#include <memory>

#include "agent/startup/subsystems.h"

namespace morvex::startup {

// Hands the refresh's lists to the per-configuration scheduler and gives the self-monitor
// the state manager's two busy queries.
std::shared_ptr<StateManager> NewStateManager();

}  // namespace morvex::startup
