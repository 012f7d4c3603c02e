// Package windowsupdate: the "VYQ:WindowsUpdate" gatherer. Lists the installed Windows hot
// fixes, newest first, through a PowerShell script; its capture time is taken after the
// collection. On this system PowerShell never runs, so the gatherer fails. Depends on base
// and the PowerShell side of the gatherers.
#pragma once

#include <string>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/gatherers/powershell.h"
#include "agent/inventory/model/content.h"

namespace morvex::inventory::gatherers::windowsupdate {

// The most records.
inline constexpr std::size_t kUpdateLimit = 500;

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  // A script that can't run gives an item with nothing filled in, beside the error.
  RunResult Run(const model::Config& config) override;
};

// The command executor; an empty one puts the real one back.
void SetCommandExecutor(powershell::Executor executor);

// The script's text.
const std::string& UpdateScript();

}  // namespace morvex::inventory::gatherers::windowsupdate
