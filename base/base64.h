// Standard base64 (RFC 4648 section 4, padded): the encoder and a decoder that, like most
// readers of this form, passes over line breaks ("\r" and "\n") anywhere in the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::base {

std::string Base64Encode(std::string_view data);

// Refuses a character outside the alphabet, padding anywhere but at the end, and a text
// whose length without line breaks is not a multiple of 4: "illegal base64 data at input
// byte N" (N counts the line breaks too).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace morvex::base
