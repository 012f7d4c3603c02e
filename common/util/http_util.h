// The agent's HTTP helpers (package util): GET and POST to the management server and the
// instance metadata service through the shared transport, with the agent's User-Agent and
// the selected server provider's extra headers, and file downloads. They depend on base,
// common/log, common/httpbase, common/httputil and common/requester; never on the agent's
// feature packages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/httpbase/httpbase.h"
#include "common/httputil/httputil.h"
#include "common/requester/transport.h"

namespace morvex::util {

// "query parameter error": a GET whose query holds an item without "=" (a URL that ends in
// "?" included). Nothing is sent.
const base::Error& ErrQueryParameter();

// The shared transport, obtained with the process logger.
std::shared_ptr<requester::HTTPTransport> GetHTTPTransport();

// One GET with a whole-request time-out (0 = none). Headers, in the order applied:
// "Content-Type: application/x-www-form-urlencoded", the agent's User-Agent, then the
// selected server provider's extra headers, which never go on an "http://" URL. The query is
// checked first: every "&"-separated item must hold "=", and anything after a second "?" is
// dropped. When the server's certificate cannot be verified, the root certificates are gathered
// anew and the request is tried with each growing pool; one that works becomes the shared
// transport's. A status above 400 gives a StatusCodeError together with the reply text; 400 and
// below are no error. A body longer than httpbase::kDefaultBodyLimit is an error. The exchange is
// logged at info level, at debug level with noLog.
httputil::TextReply HttpGetWithTimeout(const std::string& url, int timeoutSecond, bool noLog);

// The same as a POST of data, sent unchanged. contentType "text" sends
// "Content-Type: text/plain; charset=utf-8", every other value (the empty one included)
// "application/json; charset=utf-8", whatever an extra header says. A body longer than
// bodyLimit is an error (a requester::TransportError of the kind kBodyTooLong).
httputil::TextReply HttpPostWithTimeout(const std::string& url, const std::string& data,
                                        const std::string& contentType, int timeoutSecond,
                                        bool noLog,
                                        std::size_t bodyLimit = httpbase::kDefaultBodyLimit);

// 5 s, logged at info level; a body longer than bodyLimit is an error.
httputil::TextReply HttpGet(const std::string& url,
                            std::size_t bodyLimit = httpbase::kDefaultBodyLimit);
httputil::TextReply HttpPost(const std::string& url, const std::string& data,
                             const std::string& contentType);

// Downloads: a plain GET on the shared transport (no User-Agent, no extra headers, no
// certificate retry) whose body goes to a new temporary file beside filePath (created 0600,
// never through a link), which replaces filePath only when the whole body arrived; on any
// failure nothing is left behind and filePath is untouched. The file then has mode 0666 less
// the process's umask.
//
// No time-out; a status outside 2xx gives a StatusCodeError.
base::Result<void> HttpDownlod(const std::string& url, const std::string& filePath);
// The same, bounded by the context: its stop or deadline ends the connect, the wait or the
// copy with an error.
base::Result<void> HttpDownloadContext(const base::Context& ctx, const std::string& url,
                                       const std::string& filePath);
// The same, the file getting exactly `mode` (0600 keeps a download private).
base::Result<void> HttpDownloadContext(const base::Context& ctx, const std::string& url,
                                       const std::string& filePath, mode_t mode);
// The same with a time-out for the whole exchange, the copy included (0 = none); only status
// 200 writes the file, any other gives a StatusCodeError. A failure before the reply's head
// arrived carries the transport's error (a requester::TransportError tells a time-out), or is
// base::ErrDeadlineExceeded when the time ran out between redirects. With idleTimeout above 0
// the download also fails once the server has sent nothing for that long (a
// requester::TransportError of the kind kTimeout), however long the whole may take.
base::Result<void> HttpDownloadWithTimeout(const std::string& url, const std::string& filePath,
                                           std::chrono::milliseconds timeout,
                                           std::chrono::milliseconds idleTimeout = {});

}  // namespace morvex::util
