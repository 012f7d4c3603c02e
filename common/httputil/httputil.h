// Package httputil: the request builders shared by the agent's HTTP helpers and the
// header-carrying requests of server discovery. A built request knows its transport,
// time-out and headers and is sent once. Depends on base, common/log, common/httpbase and
// common/requester.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/requester/transport.h"

namespace morvex::httputil {

// A reply text together with the request's error: the text comes back also when the
// status gave an error.
struct TextReply {
  std::string text;
  std::optional<base::Error> err;
};

// Header names as sent: the first letter and each letter after a hyphen upper case, the
// others lower case ("x-vyq-timestamp" -> "X-Vyq-Timestamp"). A name holding a byte that
// may not stand in a header name is left as it is.
std::string CanonicalHeaderKey(std::string_view name);

// One request description: the transport, the whole-request time-out and the headers.
class Request {
 public:
  Request(std::shared_ptr<requester::HTTPTransport> transport, std::string method,
          int timeoutSecond, std::vector<requester::HeaderField> headers)
      : transport_(std::move(transport)),
        method_(std::move(method)),
        timeoutSecond_(timeoutSecond),
        headers_(std::move(headers)) {}

  // Sends the request to url (a POST sends body unchanged) and reads the whole reply.
  base::Result<requester::HTTPResponse> Send(const std::string& url,
                                             const std::string& body = "") const;

  // The longest reply body kept (httpbase::kDefaultBodyLimit unless set); a longer one
  // makes Send fail.
  Request& SetBodyLimit(std::size_t bytes) {
    bodyLimit_ = bytes;
    return *this;
  }

  const std::string& Method() const { return method_; }
  int TimeoutSecond() const { return timeoutSecond_; }
  // In the order applied; extra headers are marked sensitive, so a redirect to another
  // host or from https to http does not carry them.
  const std::vector<requester::HeaderField>& Headers() const { return headers_; }
  const std::shared_ptr<requester::HTTPTransport>& Transport() const { return transport_; }

 private:
  std::shared_ptr<requester::HTTPTransport> transport_;
  std::string method_;
  int timeoutSecond_;
  std::vector<requester::HeaderField> headers_;
  std::size_t bodyLimit_ = httpbase::kDefaultBodyLimit;
};

// A GET: "Content-Type: application/x-www-form-urlencoded", the agent's User-Agent, then
// the given headers (which may replace either). timeoutSecond 0 means no time-out.
Request NewGetReq(const log::FieldLogger& logger,
                  std::shared_ptr<requester::HTTPTransport> transport, int timeoutSecond,
                  const requester::HttpHeaders& headers);

// A POST: as a GET, and then Content-Type "text/plain; charset=utf-8" when contentType is
// exactly "text", else "application/json; charset=utf-8", whatever the given headers say.
Request NewPostReq(const log::FieldLogger& logger,
                   std::shared_ptr<requester::HTTPTransport> transport,
                   std::string_view contentType, int timeoutSecond,
                   const requester::HttpHeaders& headers);

}  // namespace morvex::httputil
