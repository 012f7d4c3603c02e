// Package fromexemodel: the answers of the external provider program "apiserver-provider":
// what it prints on standard output (the server's domain, region id, root certificates and
// extra headers) and on standard error (one message per question it could not answer).
// Keys are matched without regard to letter case, unknown keys are ignored, and a value of
// the wrong JSON type makes the output malformed. Depends on base only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvex::fromexemodel {

// The only schema version understood.
inline constexpr std::string_view kSchemaVersion1 = "1.0";

// The error codes of ErrMsg that name a question; other codes are ignored.
inline constexpr std::string_view kGetServerDomainError = "GetServerDomainError";
inline constexpr std::string_view kGetCACertificateError = "GetCACertificateError";
inline constexpr std::string_view kGetRegionIdError = "GetRegionIdError";

struct ProvisionResult {
  std::string caCertificate;  // PEM certificates to trust
  std::string serverDomain;
  std::map<std::string, std::string> extraHTTPHeaders;
  std::string regionId;
};

// Standard output.
struct ProvisionOutputV1 {
  std::string schemaVersion;
  ProvisionResult result;
};

struct ErrMsg {
  std::string code;  // an ErrorCode
  std::string message;
};

// Standard error.
struct ErrorOutputV1 {
  std::string schemaVersion;
  std::vector<ErrMsg> error;
};

// A decoded output and the reason it is malformed, if it is. When the text is JSON but a
// value has the wrong type, value still holds everything else that was read; when the
// text is not JSON at all, value is empty.
template <typename T>
struct Decoded {
  T value;
  std::optional<base::Error> err;
};

Decoded<ProvisionOutputV1> DecodeProvisionOutputV1(std::string_view text);
Decoded<ErrorOutputV1> DecodeErrorOutputV1(std::string_view text);

}  // namespace morvex::fromexemodel
