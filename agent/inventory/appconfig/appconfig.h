// Package appconfig: where the inventory keeps its files. Depends on base only.
#pragma once

#include <string>

namespace morvex::inventory::appconfig {

// The inventory data directory, below which the content-hash store and the role gatherer
// keep their files: "/usr/local/share/morvex-pellon/data" until SetDefaultDataStorePath
// names another one (a test or an installation elsewhere).
std::string DefaultDataStorePath();
void SetDefaultDataStorePath(std::string path);

}  // namespace morvex::inventory::appconfig
