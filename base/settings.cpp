#include "base/settings.h"

#include <cstdlib>
#include <string>
#include <vector>

// The build supplies the token-service hosts (empty when it does not).
#ifndef MORVEX_STS_HOST
#define MORVEX_STS_HOST ""
#endif
#ifndef MORVEX_STS_REGIONAL_HOST
#define MORVEX_STS_REGIONAL_HOST ""
#endif
#ifndef MORVEX_STS_KEY_PAIR_HOST
#define MORVEX_STS_KEY_PAIR_HOST ""
#endif

namespace morvex::settings {

const Setting kStsHost{"MORVEX_PELLON_STS_HOST", MORVEX_STS_HOST};
const Setting kStsRegionalHost{"MORVEX_PELLON_STS_REGIONAL_HOST", MORVEX_STS_REGIONAL_HOST};
const Setting kStsKeyPairHost{"MORVEX_PELLON_STS_KEY_PAIR_HOST", MORVEX_STS_KEY_PAIR_HOST};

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

std::vector<std::string> ListValue(const Setting& setting) {
  const std::string list = Value(setting);
  std::vector<std::string> items;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    size_t b = list.find_first_not_of(" \t", start);
    if (b < comma) {
      size_t e = list.find_last_not_of(" \t", comma - 1);
      items.push_back(list.substr(b, e - b + 1));
    }
    start = comma + 1;
  }
  return items;
}

bool IsValidRegionId(std::string_view regionId) {
  if (regionId.empty() || regionId.size() > kMaxRegionIdLength) return false;
  for (unsigned char c : regionId) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> WellKnownRegionIds() { return ListValue(kWellKnownRegionIds); }

// The build supplies the API domain suffix and the location service's host (empty when it
// does not).
#ifndef MORVEX_API_DOMAIN_SUFFIX
#define MORVEX_API_DOMAIN_SUFFIX ""
#endif
#ifndef MORVEX_LOCATION_SERVICE_HOST
#define MORVEX_LOCATION_SERVICE_HOST ""
#endif
const Setting kApiDomainSuffix{"MORVEX_PELLON_API_DOMAIN_SUFFIX", MORVEX_API_DOMAIN_SUFFIX};
const Setting kLocationServiceHost{"MORVEX_PELLON_LOCATION_SERVICE_HOST",
                                   MORVEX_LOCATION_SERVICE_HOST};

}  // namespace morvex::settings
