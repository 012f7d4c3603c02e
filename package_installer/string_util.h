#pragma once

#include <string>

namespace morvex::installer {

class StringUtil {
 public:
  // printf-style formatting of one unsigned value into a text of exactly the needed length;
  // throws std::runtime_error "Error during formatting." when the format cannot be applied.
  static std::string format(const char* format, unsigned value);
};

}  // namespace morvex::installer
