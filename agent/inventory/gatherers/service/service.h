// Package service: the "VYQ:Service" gatherer. Lists the Windows services through a
// PowerShell script. On this system PowerShell never runs, so the gatherer fails. Depends on
// base and the PowerShell side of the gatherers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/gatherers/powershell.h"
#include "agent/inventory/model/content.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::service {

// The most records.
inline constexpr std::size_t kServiceLimit = 500;

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  RunResult Run(const model::Config& config) override;
};

struct Collected {
  std::vector<model::ServiceData> services;
  std::optional<base::Error> err;
};

// The operation slots; an empty one puts the real one back.
void SetCommandExecutor(powershell::Executor executor);
void SetDataCollector(std::function<Collected()> collector);

Collected collectServiceData();

}  // namespace morvex::inventory::gatherers::service
