// Package instance (inventory): the instance information the state manager sends with
// every request for the instance's state configurations. Depends on base, the inventory
// records and the agent's machine and metadata facts.
#pragma once

#include <chrono>

#include "agent/inventory/model/model.h"
#include "base/error.h"

namespace morvex::inventory::instance {

// How old the kept access-role name may be before it is read again.
inline constexpr std::chrono::seconds kRoleNameMaxAge{18000};

// A new record, filled in this order: the instance id ("unknown" when the metadata service
// does not tell), "morvexPellon", the agent's version, the host name (empty when it can't
// be read), "linux", the normalised distribution name (empty when it can't be had), its
// version ("NotAvailable" when it can't be had), "Fyx.Instance", the first IPv4 address of
// an interface that is up and not a loopback (empty when there is none) and the access
// role's name (empty without a role or when the read failed). Never fails: each field falls
// back as said.
base::Result<model::InstanceInformation> GetInstanceInfo();

}  // namespace morvex::inventory::instance
