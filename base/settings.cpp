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

bool IsValidRegionId(std::string_view regionId) {
  if (regionId.empty()) return false;
  for (unsigned char c : regionId) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace morvex::settings
