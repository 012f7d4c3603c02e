// The guard daemon's HTTP requests (over libcurl, a handle per call, proxies from the
// environment, the system's CA store) and the discovery of its server host: the region
// from the metadata service, else the first region of the built-in list that the server
// confirms, kept for the life of the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace morvex::daemon {

// The error of an HTTP operation: a libcurl result code and libcurl's detailed message.
struct TransferError {
  int code = 0;
  std::optional<std::string> extra;

  // "[<code>] <libcurl's description of the code>", then " (<extra>)" when there is one.
  std::string Text() const;
};

template <typename T>
using TransferResult = tl::expected<T, TransferError>;

// Codes this program gives itself (their texts are libcurl's for the same numbers).
inline constexpr int kDetectionRefused = 96;  // connection detection did not answer "ok"
inline constexpr int kRegionNotInReply = 66;  // a region-id reply lacks the probed region
inline constexpr int kNoRegionFound = 95;     // no region of the built-in list confirmed
inline constexpr int kNoServerHost = 3;       // a request without a host (libcurl's bad URL)
// libcurl's code for a reply longer than kMaxReplyBytes (its write error).
inline constexpr int kReplyTooLong = 23;

inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The body of the reply, whatever its status; "from_utf8 parse error" when the body is not
// valid UTF-8. 10 s for the whole exchange.
TransferResult<std::string> http_get(const std::string& url);
// A POST of body (its size announced); the rest as for http_get, within 5 s.
TransferResult<std::string> https_post(const std::string& url, std::string_view body);

// Whether the server of region answers its connection detection with exactly "ok".
TransferResult<void> connection_detect(const std::string& region);
// The region the metadata service names, once its server confirms it.
TransferResult<std::string> region_from_metadata();
// The first region of the built-in list whose server names it and confirms it.
TransferResult<std::string> region_from_classic_probe();
// The region + the server domain suffix; the region is looked up once per process (a
// failed lookup is tried again on the next call).
TransferResult<std::string> get_server_host();

// Tests only: forgets the region found.
void ClearCachedRegionForTest();

}  // namespace morvex::daemon
