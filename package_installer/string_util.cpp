#include "package_installer/string_util.h"

#include <cstdio>
#include <stdexcept>

namespace morvex::installer {

std::string StringUtil::format(const char* format, unsigned value) {
  int n = std::snprintf(nullptr, 0, format, value);
  if (n < 0) throw std::runtime_error("Error during formatting.");
  std::string text(static_cast<std::size_t>(n), '\0');
  std::snprintf(text.data(), text.size() + 1, format, value);
  return text;
}

}  // namespace morvex::installer
