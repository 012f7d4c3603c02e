#include "agent/inventory/gatherers/registry.h"

namespace morvex::inventory::gatherers {

Registry InitializeGatherers() {
  Registry registry;
  return registry;
}

}  // namespace morvex::inventory::gatherers
