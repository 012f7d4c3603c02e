// URL pieces the transport and the proxy rules look at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvex::requester {

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, an IPv6 address without its brackets
  int port = 0;        // the scheme's default port when the URL names none
};

// The parts of an absolute URL, or nullopt when it does not parse or has no host. Schemes
// that libcurl does not speak are accepted too.
std::optional<URLParts> ParseURL(std::string_view url);

// Whether host is "localhost" or a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

}  // namespace morvex::requester
