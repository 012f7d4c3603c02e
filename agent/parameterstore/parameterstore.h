// Package parameterstore: the parameter-store reads of command placeholders over the
// orchestration service's client. Only the agent links it, so only the agent carries the
// cloud API client.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "common/util/parameter_store.h"

namespace morvex::parameterstore {

// The client of one read, signed with the temporary credentials of the instance role; the
// error of a client that cannot be set up.
base::Result<std::unique_ptr<util::ParameterStoreClient>> NewClientWithFyxQuibRole(
    const std::string& regionId, const std::string& roleName);

// Installs NewClientWithFyxQuibRole as the placeholders' factory.
void Install();

}  // namespace morvex::parameterstore
