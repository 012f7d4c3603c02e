// The records the plug-in manager builds from its command line and hands to its operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvex::pluginmanager {

// Which plug-in "--exec" runs and how long fetching it may take.
struct ExecFetchOptions {
  std::string File;
  std::string PluginName;
  std::string PluginId;
  std::string Version;
  bool Local = false;
  int64_t FetchTimeoutInSeconds = 20;
};

// Which package "--verify" tries.
struct VerifyFetchOptions {
  std::string Url;
  int64_t FetchTimeoutInSeconds = 20;
};

// The plug-in's parameters and its time-out (absent: the plug-in's own; 0: no limit).
struct CommonExecuteParams {
  std::string Params;
  std::string Separator;
  std::string ParamsV2;
  std::optional<int64_t> OptionalExecutionTimeoutInSeconds;
};

struct ExecuteParams : CommonExecuteParams {
  bool Foreground = false;  // "--experimental-foreground"
};

}  // namespace morvex::pluginmanager
