// Package settings: the deployment settings of the agent family (addresses and names that
// differ between clouds and test rigs). Each is a named constant with a built-in value that
// the environment variable of the same name overrides at run time, so one build serves in
// production and under test. Depends on nothing of the project.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::settings {

// One deployment setting: the environment variable that overrides it and its built-in value.
struct Setting {
  std::string_view envName;
  std::string_view defaultValue;
};

// Host (and optional ":port") of the instance metadata service; its URLs are
// "http://" + address + path.
inline constexpr Setting kMetadataAddress{"MORVEX_PELLON_METADATA_ADDRESS", "169.254.169.254"};

// The cloud API client's domain suffix, appended to "<product><network>.<region id>." to
// form an API host (it may carry a ":port" at its end), and the host of the cloud's
// location service. Their built-in values come from the build (CMake cache variables
// MORVEX_API_DOMAIN_SUFFIX and MORVEX_LOCATION_SERVICE_HOST) and are empty unless supplied
// there.
extern const Setting kApiDomainSuffix;
extern const Setting kLocationServiceHost;

// Appended to a region id to form the server's domain inside the cloud's network; begins
// with ".". May carry a ":port" at its end.
inline constexpr Setting kIntranetDomainSuffix{"MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX",
                                               ".axt.morvex-inner.com"};
// Appended to a region id to form the server's public domain, in its dash form (begins
// with "-") and its dot form (begins with ".").
inline constexpr Setting kPublicDomainSuffixDash{"MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DASH",
                                                 "-axt.morvex.com"};
inline constexpr Setting kPublicDomainSuffixDot{"MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DOT",
                                                ".axt.morvex.com"};
// The region ids tried in order when the server's domain is detected by presetting,
// separated by ",".
inline constexpr Setting kWellKnownRegionIds{
    "MORVEX_PELLON_WELL_KNOWN_REGION_IDS",
    "cn-north-1,cn-north-2,cn-east-1,cn-east-2,cn-south-1,cn-west-1,ap-southeast-1,"
    "eu-central-1,us-east-1"};

// The package installer's own server domain suffix (appended to a region id; begins with
// "."; may carry a ":port" at its end) and the regions it probes in order, separated by ",".
inline constexpr Setting kInstallerDomainSuffix{"MORVEX_PELLON_INSTALLER_DOMAIN_SUFFIX",
                                                ".axt.morvex-inner.com"};
inline constexpr Setting kInstallerRegionIds{
    "MORVEX_PELLON_INSTALLER_REGION_IDS",
    "cn-north-1,cn-north-2,cn-north-3,cn-east-1,cn-east-2,cn-east-3,cn-south-1,cn-south-2,"
    "cn-west-1,cn-southwest-1,cn-hongkong,ap-southeast-1,ap-southeast-2,ap-southeast-3,"
    "ap-southeast-5,ap-northeast-1,ap-south-1,eu-central-1,eu-west-1,us-east-1,us-west-1,"
    "me-east-1"};

// Hosts of the cloud's token service: the global one, the one of a region (its first
// "<region_id>" replaced by the region id) and the one of the region that issues session
// keys for key pairs. Their built-in values come from the build (CMake cache variables
// MORVEX_STS_HOST, MORVEX_STS_REGIONAL_HOST, MORVEX_STS_KEY_PAIR_HOST) and are empty unless
// supplied there.
extern const Setting kStsHost;
extern const Setting kStsRegionalHost;
extern const Setting kStsKeyPairHost;

// The longest random delay, in milliseconds, before the state manager's refresh timer starts
// (its first refresh, and again after each change of its interval). It can only be lowered:
// a value that is not a whole number from 0 to the built-in 179999 counts as 179999.
inline constexpr Setting kStateManagerStartDelayMs{"MORVEX_PELLON_STATE_MANAGER_START_DELAY_MS",
                                                   "179999"};

// The setting's value now: its environment variable when set and not empty, else the
// built-in value. Read on every call, so a test may change the variable between calls.
std::string Value(const Setting& setting);

// Whether a region id may be used: it becomes part of host names, so only
// [A-Za-z0-9_-]+ of at most kMaxRegionIdLength bytes is accepted.
inline constexpr std::size_t kMaxRegionIdLength = 63;
bool IsValidRegionId(std::string_view regionId);

// The region ids of kWellKnownRegionIds, in order (blanks around an id trimmed, blank
// entries dropped).
std::vector<std::string> WellKnownRegionIds();

// "http://" + Value(kMetadataAddress) + path.
std::string MetadataURL(std::string_view path);

// The setting's value as a list: split at ",", blanks and tabs around each entry trimmed,
// empty entries dropped.
std::vector<std::string> ListValue(const Setting& setting);

}  // namespace morvex::settings
