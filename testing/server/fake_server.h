// Package server (test only): the fake management server the test suite talks to. It
// serves HTTPS (or plain HTTP, or both on one port) on loopback with a certificate from a CA made
// for the run, answers every method and path as the test scripted it, and records every request it
// read, with the TCP connection that carried it. Beside it stands a small HTTP proxy
// (CONNECT tunnels and absolute-form requests) that only ever connects to loopback.
// Depends on nothing of the project; Asio and Beast stay inside its .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/server/test_ca.h"

namespace morvex::server {

struct Header {
  std::string name;
  std::string value;
};

// One request as the server read it.
struct RecordedRequest {
  uint64_t connectionId = 0;  // 1 for the first TCP connection accepted, and so on
  bool tls = false;           // whether it came over TLS
  std::string method;
  std::string target;           // the request target as sent
  std::string path;             // the target's path, without the query
  std::string query;            // the text after "?", empty when none
  std::vector<Header> headers;  // in the order sent, names as sent
  std::string body;

  // The first value of the header (name compared without regard to case), or "".
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// What the server answers.
struct Reply {
  Reply(int status = 200, std::string body = "", std::vector<Header> headers = {},
        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay) {}

  int status;
  std::string body;
  std::vector<Header> headers;
  // Waited before the reply is written (the connection stays open meanwhile).
  std::chrono::milliseconds delay;
  // When not zero, a slow sender: the headers (with the whole body's length) go out at
  // once, then the body trickleBytes at a time with this pause after each piece.
  std::chrono::milliseconds trickleInterval{0};
  size_t trickleBytes = 1;
};

// Computes a reply; runs on the server's thread, so it must not block.
using Handler = std::function<Reply(const RecordedRequest&)>;

// A message a client sent on a web socket.
struct WebSocketMessage {
  std::string data;
  bool binary = true;
};

// One web-socket connection a client opened, as the server sees it. The server reads
// every message at once and keeps it until Receive takes it.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  // The upgrade request.
  virtual const RecordedRequest& Request() const = 0;
  // Sends one message to the client (binary or text).
  virtual void Send(std::string data, bool binary = true) = 0;
  // Sends a ping control frame, or a close frame (normal closure), after what was sent
  // before.
  virtual void SendPing(std::string payload) = 0;
  virtual void SendClose() = 0;
  // The next message the client sent, oldest first; nullopt at the deadline, or at once
  // when the connection is closed and nothing is left.
  virtual std::optional<std::string> Receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  // The same with the message's kind.
  virtual std::optional<WebSocketMessage> ReceiveMessage(
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  // Pings received from the client so far (answered with pongs).
  virtual size_t PingsReceived() const = 0;
  // Closes the TCP connection at once, without a close handshake.
  virtual void Drop() = 0;
  // Waits until the connection is closed (by either side); false at the deadline.
  virtual bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
};

struct ServerOptions {
  bool tls = true;
  // With tls: a connection whose first byte does not open a TLS handshake record is served
  // as plain HTTP on the same port, so one host and port answers both schemes.
  bool alsoPlain = false;
  // A loopback address to listen on.
  std::string address = "127.0.0.1";
};

class FakeServer {
 public:
  // Starts listening on the address at a free port; throws std::runtime_error on failure.
  explicit FakeServer(ServerOptions options = {});
  // The same, with further DNS names on the server's certificates beside the default ones,
  // such as "cn-test.localhost" (names under "localhost" resolve to loopback in the HTTP
  // client).
  FakeServer(ServerOptions options, std::vector<std::string> extraDnsNames);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t Port() const;
  // "<address>:<port>".
  std::string HostPort() const;
  // "https://<address>:<port>" + path ("http://" without TLS).
  std::string URL(std::string_view path = "") const;

  // The CA that signs the server's certificate at start.
  const TestCA& CA() const;
  // A second, unrelated CA, made on the first call.
  const TestCA& SecondCA();
  // Connections accepted from now on present a certificate issued by the second CA (or,
  // with UseFirstCA, by the first one again).
  void UseSecondCA();
  void UseFirstCA();

  // Scripts the reply for a method and path; method "" matches every method. A handler
  // set for the exact method wins over one for "". Unscripted requests get 404.
  void SetReply(const std::string& method, const std::string& path, Reply reply);
  void SetHandler(const std::string& method, const std::string& path, Handler handler);

  // Every request read so far, in the order read.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  // Waits until at least count requests were read; false at the deadline.
  bool WaitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearRequests();

  // Accepts web-socket upgrades for the path (requests are recorded as usual).
  void EnableWebSocket(const std::string& path);
  // While refusing, upgrade requests on web-socket paths are answered 403.
  void RefuseWebSockets(bool refuse);
  // The next web-socket connection whose upgrade completed (in that order, each handed
  // out once);
  // nullptr at the deadline.
  std::shared_ptr<WebSocketPeer> WaitWebSocket(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // TCP connections accepted so far.
  uint64_t ConnectionCount() const;
  // TLS handshakes that failed (for example because the client rejected the certificate).
  uint64_t FailedHandshakes() const;
  // Waits until at least count handshakes failed; false at the deadline.
  bool WaitForFailedHandshakes(uint64_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request a client sent to the proxy.
struct ProxyRequest {
  uint64_t connectionId = 0;
  std::string method;  // "CONNECT", or the method of an absolute-form request
  std::string target;  // "host:port" for CONNECT, else the absolute URL
  std::vector<Header> headers;

  std::string HeaderValue(std::string_view name) const;
};

// An HTTP proxy on 127.0.0.1. Whatever host a client names, the proxy connects to
// 127.0.0.1 at the named port, so test traffic never leaves the machine.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t Port() const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;

  // The first request of every client connection (CONNECT or absolute-form), in order.
  std::vector<ProxyRequest> Requests() const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvex::server
