// The installed gatherers: every inventory type name the agent knows, bound to its gatherer.
// Depends on the gatherer contract and the gatherer packages.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "agent/inventory/gatherers/gatherers.h"

namespace morvex::inventory::gatherers {

using Registry = std::map<std::string, std::unique_ptr<T>>;

// A new map from type name to a new gatherer of that type.
Registry InitializeGatherers();

}  // namespace morvex::inventory::gatherers
