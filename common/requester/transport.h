// The HTTP transport: one exchange at a time per call, over libcurl, with the connection
// pool, time-outs, TLS roots and proxy of the agent family.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/httpbase/httpbase.h"
#include "common/requester/cert_pool.h"

namespace morvex::requester {

struct HeaderField {
  std::string name;
  std::string value;
  // Left out on a redirect that leaves the original host or goes from https to http.
  bool sensitive = false;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  // Sent as they stand, in this order; libcurl adds only Host and, with a body,
  // Content-Length (and Expect for very large bodies).
  std::vector<HeaderField> headers;
  std::string body;
  // The whole exchange (connect, send, wait, read the body, redirects); 0 = none.
  std::chrono::milliseconds timeout{0};
  // When not zero, the exchange fails (a TransportError of the kind kTimeout) once this long
  // has passed without a byte from the server: no reply head, or a body that stalled. The
  // limit is looked at about once a second. 0 = none.
  std::chrono::milliseconds idleTimeout{0};
  // Establishing each TCP connection of the exchange; 0 = the transport's own 30 s.
  std::chrono::milliseconds connectTimeout{0};
  // Redirects (301, 302, 303, 307, 308) are followed, at most 10.
  bool followRedirects = true;
  // A stop request ends the exchange with an error.
  std::stop_token stop;
  // When set, the body goes here piece by piece instead of into HTTPResponse::body;
  // returning false ends the exchange with an error.
  std::function<bool(std::string_view)> bodySink;
  // The longest body kept in HTTPResponse::body (a sink has none); a longer one ends the
  // exchange with an error.
  std::size_t bodyLimit = httpbase::kDefaultBodyLimit;
  // Skips the verification of the server's certificate (its chain and host name) for this
  // exchange; its connections are never shared with verified exchanges.
  bool insecureSkipVerify = false;
  // When set, the proxy URL of this exchange ("" for a direct connection), in place of the
  // transport's ProxyFunc.
  std::optional<std::string> proxy;
  // Speaks HTTP/1.1 only (no HTTP/2 offered through ALPN), so header names go out as
  // spelled; a "Host" header then names the host sent.
  bool http1Only = false;
};

struct HTTPResponse {
  int status = 0;
  std::vector<HeaderField> headers;  // of the final reply
  std::string body;
  std::string url;  // the URL that gave the final reply
  // Set when the exchange failed after the status and headers had arrived (the body did
  // not arrive whole); body is then empty.
  std::optional<base::Error> bodyError;
};

// What TLS trusts.
struct TLSConfig {
  CertPoolPtr roots;  // nullptr = the operating system's default roots
};

// Gives the proxy URL for a request URL, or nullopt for a direct connection. An empty
// function means direct connections for every request.
using ProxyFunc = std::function<std::optional<std::string>(std::string_view url)>;

// The detail carried by a transport failure.
class TransportError : public base::ErrorDetail {
 public:
  enum class Kind {
    kOther,
    kCertificate,  // the server's certificate could not be verified
    kTimeout,
    kCanceled,
    kTooManyRedirects,
    kInvalidRequest,
    kBodyTooLong,  // the reply's body is longer than the request's limit
  };
  TransportError(Kind kind, int curlCode) : kind_(kind), curlCode_(curlCode) {}
  Kind GetKind() const { return kind_; }
  int CurlCode() const { return curlCode_; }

 private:
  Kind kind_;
  int curlCode_;
};

// Whether err (or an error it wraps) is a failed verification of the server's certificate
// in the TLS handshake: unknown authority, expired or otherwise invalid, wrong host name.
bool IsCertificateVerificationError(const base::Error& err);

// Settings of every exchange: connect time-out 30 s, TLS handshake time-out 10 s, TCP
// keep-alive every 30 s, dual-stack dialling with a 300 ms fallback, HTTP/2 offered
// through ALPN, TLS 1.2 or later with full verification, a 1 s wait for "100 Continue".
// Idle connections are kept for 90 s, at most 100 in all and 2 per host (and proxy and
// roots), and reused by any caller.
class HTTPTransport {
 public:
  HTTPTransport(ProxyFunc proxy, TLSConfig tls);
  ~HTTPTransport();
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  // Sends the request and reads the reply. An error means no reply arrived.
  base::Result<HTTPResponse> RoundTrip(const HTTPRequest& request) const;

  // A transport with the same proxy and TLS settings and no connections of its own yet.
  std::shared_ptr<HTTPTransport> Clone() const;

  // Replaces the TLS settings as a whole; an exchange that starts later uses the new ones.
  void SetTLSConfig(TLSConfig tls);
  TLSConfig GetTLSConfig() const;
  const ProxyFunc& Proxy() const { return proxy_; }

  // Idle connections kept now.
  size_t IdleConnections() const;

 private:
  struct Pool;
  ProxyFunc proxy_;
  mutable std::mutex tlsMu_;
  TLSConfig tls_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace morvex::requester
