#pragma once

// Small text helpers of the expression parsers (ASCII only: every expression keyword is).

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace morvex::timermanager {

using base::IsAsciiSpace;

using base::AsciiLower;

inline std::string_view TrimSpace(std::string_view s) { return base::TrimAsciiSpace(s); }

// The pieces of s between runs of white space.
inline std::vector<std::string_view> SplitFields(std::string_view s) {
  return base::SplitAsciiFields(s);
}

}  // namespace morvex::timermanager
