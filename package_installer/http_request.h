#pragma once

#include <cstddef>
#include <string>

namespace morvex::installer {

// The most a reply body of a request may hold (the package list, the host probes): far more
// than a real package list. Downloads have no such bound.
inline constexpr std::size_t kMaxReplySize = std::size_t{4} << 20;

// The receive buffer of a request: the body as it arrived, up to limit bytes.
struct MemoryStruct {
  std::string memory;
  std::size_t limit = kMaxReplySize;
  bool tooLarge = false;  // a block would have taken the body past limit
  std::size_t size() const { return memory.size(); }
};

// libcurl's write callback for a MemoryStruct: appends the block and takes it in full; a
// block that would take the body past its limit is refused (the transfer then fails).
std::size_t WriteMemoryCallback(void* contents, std::size_t size, std::size_t nmemb, void* userp);

// The installer's HTTP(S) requests over libcurl. Each request has a transfer handle of its
// own (no connection is reused), never uses a proxy, speaks http and https only, and
// verifies HTTPS peers and host names against the CA file <config>/GlobalSignRootCA.crt
// alone. A status of 400 or above is a failure. Failures are logged as ERROR lines.
class HttpRequest {
 public:
  enum ContentType : int { JSON = 0, TEXT = 1 };

  // Connect / total time-outs of the requests and of download_file, in seconds.
  static constexpr long kConnectTimeout = 3;
  static constexpr long kTimeout = 5;
  static constexpr long kDownloadConnectTimeout = 10;
  static constexpr long kDownloadTimeout = 30;

  // Plain HTTP: headers "Content-Type: application/json; charset=utf-8" and "Agent".
  static bool http_request_get(const std::string& url, std::string& output);
  static bool http_request_post(const std::string& url, const std::string& body,
                                std::string& output);
  // HTTPS: the content-type header, "X-Client-IP" (when there are local addresses) and
  // "Agent".
  static bool https_request_get(const std::string& url, std::string& output);
  static bool https_request_post(const std::string& url, const std::string& body,
                                 std::string& output);
  static bool https_request_post_text(const std::string& url, const std::string& body,
                                      std::string& output);

  // The common paths. The output receives whatever body arrived, also after a failure
  // (not when the request was never sent, nor when the body ran past kMaxReplySize, which
  // fails the request).
  static bool http_request(const std::string& url, const std::string& body, std::string& output,
                           bool post);
  static bool https_request(const std::string& url, const std::string& body, std::string& output,
                            bool post, int contentType);

  // GETs url into the file at path (created or emptied, mode 0644, never through a link),
  // following redirects, without headers of its own. True when the whole body was written
  // and the final status is below 400; the file stays in any case.
  static bool download_file(const std::string& url, const std::string& path);

  // Percent-encodes text (letters, digits, "-", ".", "_", "~" stay) into output; an empty
  // text leaves output untouched.
  static bool url_encode(const std::string& text, std::string& output);

  // The CA file HTTPS peers must chain to.
  static std::string CAFile();

  // Test seam: download_file's total time-out in seconds (0 restores kDownloadTimeout).
  static void SetDownloadTimeoutForTest(long seconds);
};

}  // namespace morvex::installer
