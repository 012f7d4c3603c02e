// Package settings: the deployment settings of the agent family (addresses and names that
// differ between clouds and test rigs). Each is a named constant with a built-in value that
// the environment variable of the same name overrides at run time, so one build serves in
// production and under test. Depends on nothing of the project.
#pragma once

#include <string>
#include <string_view>

namespace morvex::settings {

// One deployment setting: the environment variable that overrides it and its built-in value.
struct Setting {
  std::string_view envName;
  std::string_view defaultValue;
};

// Host (and optional ":port") of the instance metadata service; its URLs are
// "http://" + address + path.
inline constexpr Setting kMetadataAddress{"MORVEX_PELLON_METADATA_ADDRESS", "169.254.169.254"};

// The setting's value now: its environment variable when set and not empty, else the
// built-in value. Read on every call, so a test may change the variable between calls.
std::string Value(const Setting& setting);

// "http://" + Value(kMetadataAddress) + path.
std::string MetadataURL(std::string_view path);

}  // namespace morvex::settings
