// Package httpbase: the agent family's "User-Agent" value, the error for an unwanted HTTP
// status, and a plain GET for the instance metadata service and other requests that must not
// depend on the server's provider chain or the shared transport. Depends on base and
// base/settings only.
#pragma once

#include <functional>
#include <map>
#include <string>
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

// An outgoing GET before it is sent.
struct Request {
  std::string url;
  Headers headers;
  // The whole request, the reply's body included; 0 or less means no limit.
  int timeoutInSeconds = 30;
};

// An operation applied to a request before it is sent.
using RequestOption = std::function<void(Request&)>;

// Adds the headers to those already set; a header of the same name is replaced.
RequestOption WithHeaders(Headers headers);
// Sets the whole-request time-out.
RequestOption WithTimeoutInSeconds(int timeoutInSeconds);

// GET url with "User-Agent" set to UserAgentValue() and a 5 s time-out, then the caller's
// options in order. Proxies follow the usual proxy environment variables, except that a
// request to the metadata service address never uses one. Returns the body; a transport
// error; or, for a status above 400, a StatusCodeError (400 itself and lower codes pass).
// A reply whose body fails to arrive gives an empty text and no error.
base::Result<std::string> Get(const std::string& url,
                              const std::vector<RequestOption>& options = {});

}  // namespace morvex::httpbase
