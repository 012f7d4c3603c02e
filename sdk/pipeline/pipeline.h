// Package pipeline: the request pipeline's rules, each apart from the client that applies it:
// the rule endpoint, the proxy choice with its no-proxy expressions, the User-Agent, the
// time-outs of an attempt and the text of a call whose attempts all failed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace morvex::sdk::pipeline {

// The version of the client core, sent as "x-sdk-core-version".
inline constexpr std::string_view kCoreVersion = "0.0.1";
inline constexpr std::chrono::seconds kDefaultReadTimeout{10};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{5};

// "TanquilCloud (linux; <arch>) <compiler>/<version> Core/0.0.1", made once; <arch> is the
// word the agent family's own User-Agent uses ("386", "amd64").
const std::string& DefaultUserAgent();

// The default User-Agent, then " key/value" for each client entry whose key the request
// entries do not hold, then each request entry, then " Extra/" and extra when not empty.
std::string ComposeUserAgent(const std::map<std::string, std::string>& clientEntries,
                             const std::vector<std::pair<std::string, std::string>>& requestEntries,
                             std::string_view extra);

// Whether a network kind may stand in a host name: empty, or at most 63 ASCII letters,
// digits, "_" and "-".
bool IsValidNetwork(std::string_view network);

// The rule endpoint of product in region: "<product><network>.<region>." and the API
// domain suffix for the endpoint type "regional" (an empty region is an error), else
// "<product><network>." and the suffix. The product goes in lower case; the network as
// "-" and its name, nothing for "" and "public".
base::Result<std::string> RuleEndpoint(std::string_view endpointType, std::string_view network,
                                       std::string_view regionId, std::string_view product);

// The proxy settings of a client; each empty one leaves the choice to the environment.
struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// The proxy of a request to url whose host (with its port, as sent) is host: "" for a
// direct connection. The proxy is the client's setting for the scheme, else the upper-case
// then the lower-case environment variable (HTTPS_PROXY for "https", HTTP_PROXY for any
// other scheme). The no-proxy list (the client's, else NO_PROXY, else no_proxy) is split at
// ","; each item is a regular expression found anywhere in host, a leading "*" read as
// ".*". A proxy URL that does not parse and an item that does not compile are errors, the
// latter also when no proxy is set.
base::Result<std::string> ChooseProxy(const ProxySettings& settings, std::string_view url,
                                      std::string_view host);

// The read time-out of an attempt: the first non-zero of the request's, the client's, the
// configuration's, the per-API table's, else kDefaultReadTimeout.
std::chrono::nanoseconds ReadTimeout(std::chrono::nanoseconds request,
                                     std::chrono::nanoseconds client,
                                     std::chrono::nanoseconds config,
                                     std::chrono::nanoseconds table);
// The connect time-out: the request's, else the client's, else kDefaultConnectTimeout.
std::chrono::nanoseconds ConnectTimeout(std::chrono::nanoseconds request,
                                        std::chrono::nanoseconds client);

// "SDK.TimeoutError" after attempts failed sends, last the last send error; readTimedOut
// tells whether it was the expiry of the read time-out.
base::Error TimeoutError(int attempts, const base::Error& last, bool readTimedOut);

}  // namespace morvex::sdk::pipeline
