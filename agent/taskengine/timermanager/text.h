#pragma once

// Small text helpers of the expression parsers (ASCII only: every expression keyword is).

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace morvex::timermanager {

using base::IsAsciiSpace;

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string_view TrimSpace(std::string_view s) { return base::TrimAsciiSpace(s); }

// The pieces of s between runs of white space.
inline std::vector<std::string_view> SplitFields(std::string_view s) {
  return base::SplitAsciiFields(s);
}

}  // namespace morvex::timermanager
