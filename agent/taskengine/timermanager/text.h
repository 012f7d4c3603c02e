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
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

}  // namespace morvex::timermanager
