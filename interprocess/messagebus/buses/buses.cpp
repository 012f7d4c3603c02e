#include "interprocess/messagebus/buses/buses.h"

#include <cstdio>
#include <cstdlib>

#include "base/path.h"

namespace morvex::messagebus::buses {

base::Result<void> Endpoint::Parse(std::string_view text) {
  constexpr std::string_view kSeparator = "://";
  size_t at = text.find(kSeparator);
  if (at == std::string_view::npos ||
      text.find(kSeparator, at + kSeparator.size()) != std::string_view::npos) {
    return base::Fail(base::Error("unknown endpoint"));
  }
  protocol_ = std::string(text.substr(0, at));
  path_ = std::string(text.substr(at + kSeparator.size()));
  return {};
}

Endpoint GetCentralEndpoint(bool overWrite) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  Endpoint endpoint("unix", path::Join(dir, std::string(kCentralSocketName)));
  // A file, a socket, a link (not what it names) or an empty directory.
  if (overWrite) (void)std::remove(endpoint.GetPath().c_str());
  return endpoint;
}

}  // namespace morvex::messagebus::buses
