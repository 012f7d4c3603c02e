// The error for an unwanted HTTP status, shared by every HTTP client of the agent family.
#pragma once

#include <string>

#include "base/error.h"

namespace morvex::httpbase {

// The detail of an error made for an HTTP status: the status code. Read it back with
// err.As<httpbase::StatusCodeError>(), which tells a status failure from a transport one.
class StatusCodeError : public base::ErrorDetail {
 public:
  explicit StatusCodeError(int code) : code_(code) {}
  int StatusCode() const { return code_; }
  // "unexpected HTTP(S) status code <code>".
  std::string Error() const;

 private:
  int code_;
};

// An error with the text "unexpected HTTP(S) status code <code>" carrying a StatusCodeError.
base::Error NewStatusCodeError(int code);

// The status code when err (or an error it wraps) came from NewStatusCodeError, else 0.
int StatusCodeOf(const base::Error& err);

}  // namespace morvex::httpbase
