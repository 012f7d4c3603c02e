// Package langutil: text helpers. Depends on base only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvex::langutil {

// The longest run of whole characters from the start of text whose UTF-8 form takes at most
// maxBytes bytes; each byte that does not begin a well-formed character counts as U+FFFD
// (three bytes) and is written as one.
std::string SafeTruncateStringInBytes(std::string_view text, std::size_t maxBytes);

}  // namespace morvex::langutil
