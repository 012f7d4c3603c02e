// The proxy rule of the agent family: one proxy for http and https alike, taken from our
// own setting only.
#pragma once

#include <string>
#include <string_view>

#include "common/log/log.h"
#include "common/requester/transport.h"

namespace morvex::requester {

// The environment variable that holds the proxy.
inline constexpr std::string_view kProxyEnv = "MORVEX_PELLON_PROXY";

// The proxy function for a proxy setting: empty (direct connections) when the value is
// empty or does not parse. A value whose scheme is not http, https or socks5 is read as
// "http://" + value. The function sends every http and https request through the proxy
// except those to "localhost", to a loopback address and to the instance metadata
// service, which go direct. User information in the value is sent to the proxy as basic
// authorisation. A set value is logged, its password masked.
ProxyFunc BuildProxyFunc(const log::FieldLogger& logger, std::string_view value);

// The value with the password of its user information replaced by "xxxxx".
std::string MaskProxyPassword(std::string_view value);

}  // namespace morvex::requester
