// Standard base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::base {

// Decodes padded standard base64; CR and LF anywhere are skipped. The error names the
// offending byte: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Padded standard base64.
std::string Base64Encode(std::string_view data);

}  // namespace morvex::base
