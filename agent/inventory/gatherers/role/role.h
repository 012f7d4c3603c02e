// Package role: the "VYQ:WindowsRole" gatherer. Lists the Windows roles and features in
// three ways, each tried when the one before failed: the feature list of PowerShell, the
// server manager's description file, and the registry. On this system PowerShell never
// runs, so the gatherer fails. Depends on base, the inventory data directory and the
// PowerShell side of the gatherers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/gatherers/gatherers.h"
#include "agent/inventory/gatherers/powershell.h"
#include "agent/inventory/model/content.h"
#include "base/error.h"

namespace morvex::inventory::gatherers::role {

// The most records.
inline constexpr std::size_t kRoleLimit = 500;
// The largest description file that is read, and the deepest nesting of its elements.
inline constexpr std::size_t kMaxResultFileBytes = 16u << 20;
inline constexpr int kMaxXmlDepth = 64;

class T final : public gatherers::T {
 public:
  std::string Name() const override;
  RunResult Run(const model::Config& config) override;
};

// The records and the collection's error.
struct Collected {
  std::vector<model::RoleData> roles;
  std::optional<base::Error> err;
};

// The operation slots; an empty one puts the real one back.
void SetCommandExecutor(powershell::Executor executor);
void SetDataCollector(std::function<Collected()> collector);
void SetResultFilePathMaker(std::function<base::Result<std::string>()> maker);
void SetFileReader(std::function<base::Result<std::string>(const std::string& path)> reader);

Collected collectRoleData();

// The server manager's description file as records: every role followed depth first by its
// role services, then every feature followed depth first by its nested features.
base::Result<std::vector<model::RoleData>> readAllData(const std::string& xml);

// The inventory data directory, the instance id, "Inventory", "role", "roleInfo.xml".
base::Result<std::string> getResultFilePath();

}  // namespace morvex::inventory::gatherers::role
