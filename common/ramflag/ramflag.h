// Package ramflag: flags kept as named POSIX shared-memory objects ("/dev/shm/" + name). Only
// an object's existence matters; it holds no data and lives until the machine restarts.
// Depends on base only.
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::ramflag {

// Opens the object read-write without creating it. true when it exists and belongs to this
// process's effective user; false and no error when it does not exist. Any other failure,
// and an object owned by someone else (which another local user could have planted), gives
// the error.
base::Result<bool> IsExist(const std::string& name);

// Creates the object exclusively with mode 0600 and closes it. An object that already exists
// is an error (EEXIST), like every other failure of the open.
base::Result<void> Create(const std::string& name);

}  // namespace morvex::ramflag
