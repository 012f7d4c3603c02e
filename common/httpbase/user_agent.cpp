#include "common/httpbase/user_agent.h"

#include <fmt/format.h>

#ifndef MORVEX_AGENT_VERSION
#error "MORVEX_AGENT_VERSION must be defined by the build"
#endif

namespace morvex::httpbase {

std::string_view ArchitectureName() {
#if defined(__i386__)
  return "386";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

const std::string& AgentVersion() {
  static const std::string version = MORVEX_AGENT_VERSION;
  return version;
}

const std::string& UserAgentValue() {
  static const std::string value =
      fmt::format("{}_{}/{}", "linux", ArchitectureName(), AgentVersion());
  return value;
}

}  // namespace morvex::httpbase
