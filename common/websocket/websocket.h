// Package websocket: the client side of web-socket connections to the management server.
// One connection is dialled with the agent family's TLS roots, proxy and headers and then
// used from plain threads: one reader at a time, any number of senders (their writes and
// pings go out one at a time). The work runs asynchronously on one network thread shared
// by every connection, so no call waits without the limit it was given, and Close ends
// every call in progress at once. Asio and Beast stay inside the .cpp file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/log/log.h"
#include "common/requester/cert_pool.h"
#include "common/requester/transport.h"

namespace morvex::websocket {

struct DialOptions {
  std::string url;  // "wss://host[:port]/path?query" or "ws://..."
  std::vector<std::pair<std::string, std::string>> headers;
  requester::CertPoolPtr roots;  // nullptr: the operating system's default roots
  // Asked with the URL's "https://" (or "http://") form; an "http://" proxy is reached
  // with CONNECT. Empty: direct connections.
  requester::ProxyFunc proxy;
  // TCP connect, proxy hop, TLS and the upgrade together.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
  // A received message larger than this fails the read.
  size_t maxMessageSize = 4 * 1024 * 1024;
  // A write or ping not sent within this time (the peer takes nothing) fails and breaks
  // the connection, so later reads fail too. Zero: no limit.
  std::chrono::milliseconds writeTimeout{0};
};

// The options of a connection to the management server at url: "User-Agent" = the agent's
// user-agent value, then the extra headers of the selected server provider under their
// canonical names (when they cannot be had, "Failed to construct extra HTTP headers" is
// logged and the connection goes without), the process-wide root pool and the proxy
// function. The headers go in the upgrade request only, never to a proxy.
DialOptions ServerDialOptions(const log::FieldLogger& logger, std::string url);

// A dial that failed because the server's certificate could not be verified carries
// requester::TransportError of kind kCertificate: requester::IsCertificateVerificationError
// tells it apart.

// The detail of a failed dial when the server answered the upgrade with a status.
class HandshakeStatusError : public base::ErrorDetail {
 public:
  explicit HandshakeStatusError(std::string statusLine) : statusLine_(std::move(statusLine)) {}
  const std::string& StatusLine() const { return statusLine_; }

 private:
  std::string statusLine_;
};

struct ReceivedMessage {
  bool binary = true;
  std::string data;
};

class Connection {
 public:
  // Dials and upgrades; returns once the connection is open or failed.
  static base::Result<std::shared_ptr<Connection>> Dial(const DialOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the next text or binary message (pings are answered on the way). Fails
  // once the connection broke or was closed. One reader at a time.
  base::Result<ReceivedMessage> Read();
  // Sends one message; safe from any thread, writes and pings go out one at a time.
  base::Result<void> Write(std::string_view data, bool binary = true);
  base::Result<void> Ping(std::string_view payload);
  // Closes the network connection at once (no close handshake); calls in progress fail.
  // Later calls fail too. Closing twice is harmless.
  base::Result<void> Close();

  // "address:port" of the peer as connected (the proxy's when one is used).
  const std::string& RemoteAddress() const { return remote_; }

 private:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl, std::string remote);
  std::shared_ptr<Impl> impl_;
  std::string remote_;
};

}  // namespace morvex::websocket
