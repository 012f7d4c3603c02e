// Package httpbase: the agent family's "User-Agent" value, the error for an unwanted HTTP
// status, and a plain GET for the instance metadata service and other requests that must not
// depend on the server's provider chain or the shared transport. Depends on base and
// base/settings only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/httpbase/status_code_error.h"
#include "common/httpbase/user_agent.h"

namespace morvex::httpbase {

// Header names compare without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, HeaderNameLess>;

// Limits for a reply body kept in memory, by what it holds.
// An id, a name, a URL or a short answer.
inline constexpr std::size_t kShortBodyLimit = 4 * 1024;
// A bundle of certificates, a configuration.
inline constexpr std::size_t kCertificateBodyLimit = 1024 * 1024;
// Anything else: API replies, task lists with their scripts.
inline constexpr std::size_t kDefaultBodyLimit = 32 * 1024 * 1024;

// An outgoing GET before it is sent.
struct Request {
  std::string url;
  Headers headers;
  // The whole request, the reply's body included; 0 or less means no limit.
  int timeoutInSeconds = 30;
  // The longest body kept; a longer one ends the request with BodyTooLong.
  std::size_t bodyLimit = kDefaultBodyLimit;
};

// An operation applied to a request before it is sent.
using RequestOption = std::function<void(Request&)>;

// Adds the headers to those already set; a header of the same name is replaced.
RequestOption WithHeaders(Headers headers);
// Sets the whole-request time-out.
RequestOption WithTimeoutInSeconds(int timeoutInSeconds);
// Sets the longest body kept.
RequestOption WithBodyLimit(std::size_t bytes);

// "Get \"<url>\": the reply's body is longer than <limit> bytes".
base::Error BodyTooLong(std::string_view url, std::size_t limit);

// GET url with "User-Agent" set to UserAgentValue() and a 5 s time-out, then the caller's
// options in order. Proxies follow the usual proxy environment variables, except that a
// request to the metadata service address never uses one. Returns the body; a transport
// error; a body longer than the request's limit (kDefaultBodyLimit unless an option sets
// one) gives BodyTooLong; for a status above 400, a StatusCodeError (400 itself and lower
// codes pass). A reply whose body fails to arrive otherwise gives an empty text and no error.
base::Result<std::string> Get(const std::string& url,
                              const std::vector<RequestOption>& options = {});

}  // namespace morvex::httpbase
