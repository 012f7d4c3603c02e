// Package inventory: one inventory run. Runs the gatherers an inventory policy enables, one
// after another, and uploads what they gathered (package uploader), sending a rejected
// hash-only upload once more in full. Runs happen under the enforcement lock, never two at
// a time. Depends on base, common, the gatherer registry and the uploader.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/installed.h"
#include "agent/inventory/model/model.h"
#include "base/error.h"

namespace morvex::inventory {

// The inventory policy: type name to its entry.
using Policy = std::map<std::string, model::Config>;

struct RunOutcome {
  // The gathered items, also beside an error.
  std::vector<model::Item> items;
  std::optional<base::Error> err;
};

// One inventory run with the policy.
RunOutcome RunGatherers(const Policy& policy);

// The enabled ("Enabled", exactly) type names of the policy, in its order, less the types
// that exist only on Windows.
std::vector<std::string> collectGathererNames(const Policy& policy);

// Whether the server rejected the content of an upload (a hash it can't match), so that the
// full content should be sent once more.
bool shouldRetryWithNonOptimizedData(const base::Error& err);

// Tests only: the registry a run takes (an empty function puts InitializeGatherers back).
void SetGathererRegistryForTest(std::function<gatherers::Registry()> registry);

}  // namespace morvex::inventory
