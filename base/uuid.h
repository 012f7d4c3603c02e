// Random (version-4) UUIDs from the system's secure random source.
#pragma once

#include <array>
#include <string>

#include "base/error.h"

namespace morvex::base {

using UuidBytes = std::array<unsigned char, 16>;

// Sixteen random bytes with the version-4 and RFC 4122 variant bits set. Fails only when the
// secure random source does.
Result<UuidBytes> NewUuidV4Bytes();

// The canonical text form: 36 characters, lower-case hex in groups of 8-4-4-4-12.
Result<std::string> NewUuidV4();

// The 32 lower-case hex digits of `b`, no hyphens.
std::string UuidHex(const UuidBytes& b);

}  // namespace morvex::base
