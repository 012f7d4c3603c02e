#include "base/settings.h"

#include <cstdlib>

namespace morvex::settings {

std::string Value(const Setting& setting) {
  const std::string name(setting.envName);
  const char* v = std::getenv(name.c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(setting.defaultValue);
}

std::string MetadataURL(std::string_view path) {
  std::string url = "http://";
  url += Value(kMetadataAddress);
  url += path;
  return url;
}

}  // namespace morvex::settings
