// Package registry: the "VYQ:WindowsRegistry" gatherer. Reads the registry values its
// policy's filters name through a PowerShell script, at most kValueLimit over all filters.
// On this system PowerShell never runs, so every filter is skipped. Depends on base and the
// PowerShell side of the gatherers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/gatherers/powershell.h"
#include "agent/inventory/model/content.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::registry {

// The most values over all filters of one run.
inline constexpr int kValueLimit = 250;

// "Exceeded register value count limit"; recognised by identity.
const base::Error& ValueCountLimitExceeded();

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  RunResult Run(const model::Config& config) override;
};

// The values of the policy's filters, or an error (a filter list that does not decode, or
// the value limit with the values collected before it).
struct Collected {
  std::vector<model::RegistryData> values;
  std::optional<base::Error> err;
};

// The command executor and the data collector; an empty one puts the real one back.
void SetCommandExecutor(powershell::Executor executor);
void SetDataCollector(std::function<Collected(const model::Config&)> collector);

Collected collectRegistryData(const model::Config& config);

// The script text for one filter: the reader, then its arguments.
std::string FilterScript(const std::string& path, bool recursive,
                         const std::vector<std::string>& valueNames, int allowance);

}  // namespace morvex::inventory::gatherers::registry
