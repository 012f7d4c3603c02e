// The "User-Agent" value every HTTP request of the agent family carries.
#pragma once

#include <string>
#include <string_view>

namespace morvex::httpbase {

// "linux_<arch>/<agent version>", made once: <arch> is "386" in the 32-bit x86 build
// ("amd64", "arm64", "arm" on those processors) and the version is the four-number
// version text fixed at build time.
const std::string& UserAgentValue();

// The processor word in the value above: "386", "amd64", "arm64", "arm" or "unknown".
std::string_view ArchitectureName();

// The version text in the value above.
const std::string& AgentVersion();

}  // namespace morvex::httpbase
