#include "common/httpbase/status_code_error.h"

#include <fmt/format.h>

#include <memory>

namespace morvex::httpbase {

std::string StatusCodeError::Error() const {
  return fmt::format("unexpected HTTP(S) status code {}", code_);
}

base::Error NewStatusCodeError(int code) {
  auto detail = std::make_shared<const StatusCodeError>(code);
  return base::Error::WithDetail(detail->Error(), detail);
}

int StatusCodeOf(const base::Error& err) {
  const auto* d = err.As<StatusCodeError>();
  return d == nullptr ? 0 : d->StatusCode();
}

}  // namespace morvex::httpbase
