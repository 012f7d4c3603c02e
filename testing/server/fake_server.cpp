// The fake server and the proxy over Asio and Beast. Each runs one io_context on a thread
// of its own; everything a test reads (scripts, logs, counters) is guarded by a mutex.
//
// Web-socket endpoints fit in at Session::OnRead: an upgrade request for a path with
// web sockets enabled hands the stream over to a WsSession instead of answering it there.
#include <utility>
// Asio needs <utility> first.
#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/server/fake_server.h"

namespace morvex::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return &h;
  }
  return nullptr;
}

// Splits a request target into path and query; an absolute-form target ("http://host/p")
// loses its scheme and authority first.
void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  path = std::string(target.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

std::shared_ptr<ssl::context> MakeContext(const IssuedCert& cert) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.certPem));
  ctx->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

void StartThread(asio::io_context& ioc, std::thread& thread) {
  thread = std::thread([&ioc] {
    try {
      ioc.run();
    } catch (const std::exception&) {
      // A handler failed; the server stops answering, which the test will notice.
    }
  });
}

}  // namespace

std::string RecordedRequest::HeaderValue(std::string_view name) const {
  const Header* h = FindHeader(headers, name);
  return h ? h->value : std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

std::string ProxyRequest::HeaderValue(std::string_view name) const {
  const Header* h = FindHeader(headers, name);
  return h ? h->value : std::string();
}

// ---- fake server ----

// A frame the server sends on a web socket.
struct Outgoing {
  enum Kind { kText, kBinary, kPing, kClose } kind;
  std::string data;
};

// What a WebSocketPeer handle shares with its connection. The connection's send and drop
// functions are cleared when the server goes away, so a handle may outlive the server.
struct PeerState final : WebSocketPeer {
  RecordedRequest request;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<WebSocketMessage> inbox;
  bool closed = false;
  size_t pings = 0;
  std::function<void(Outgoing)> send;
  std::function<void()> drop;

  const RecordedRequest& Request() const override { return request; }
  void Send(std::string data, bool binary) override {
    Queue({binary ? Outgoing::kBinary : Outgoing::kText, std::move(data)});
  }
  void SendPing(std::string payload) override { Queue({Outgoing::kPing, std::move(payload)}); }
  void SendClose() override { Queue({Outgoing::kClose, ""}); }
  void Queue(Outgoing out) {
    std::lock_guard lock(mu);
    if (send) send(std::move(out));
  }
  std::optional<std::string> Receive(std::chrono::milliseconds timeout) override {
    auto msg = ReceiveMessage(timeout);
    if (!msg) return std::nullopt;
    return std::move(msg->data);
  }
  std::optional<WebSocketMessage> ReceiveMessage(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return !inbox.empty() || closed; });
    if (inbox.empty()) return std::nullopt;
    WebSocketMessage out = std::move(inbox.front());
    inbox.pop_front();
    return out;
  }
  size_t PingsReceived() const override {
    std::lock_guard lock(mu);
    return pings;
  }
  void Drop() override {
    std::lock_guard lock(mu);
    if (drop) drop();
  }
  bool WaitClosed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return closed; });
  }
  void Detach() {
    std::lock_guard lock(mu);
    send = nullptr;
    drop = nullptr;
  }
};

struct ServerState {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<RecordedRequest> requests;
  uint64_t connections = 0;
  uint64_t failedHandshakes = 0;
  std::shared_ptr<ssl::context> tls;
  std::set<std::string> webSocketPaths;
  bool refuseWebSockets = false;
  std::deque<std::shared_ptr<PeerState>> newPeers;  // accepted, not handed out yet
  std::vector<std::weak_ptr<PeerState>> peers;      // every peer, to detach at the end

  Reply Answer(const RecordedRequest& req) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = handlers.find({req.method, req.path});
      if (it == handlers.end()) it = handlers.find({"", req.path});
      if (it != handlers.end()) handler = it->second;
    }
    if (!handler) return Reply(404, "404 page not found\n");
    return handler(req);
  }

  void Record(RecordedRequest req) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(req));
    cv.notify_all();
  }
};

// A web-socket connection: reads without pause into the peer's inbox, writes its queue
// one message at a time.
template <typename Stream>
class WsSession : public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream stream, std::shared_ptr<PeerState> peer)
      : ws_(std::move(stream)), peer_(std::move(peer)) {}

  // Accepts the upgrade; onAccepted runs once the connection can carry messages.
  void Start(http::request<http::string_body> req, asio::io_context& ioc,
             std::function<void()> onAccepted) {
    std::weak_ptr<WsSession> weak = this->shared_from_this();
    peer_->send = [weak, &ioc](Outgoing out) {
      asio::post(ioc, [weak, out = std::move(out)]() mutable {
        if (auto self = weak.lock()) self->Queue(std::move(out));
      });
    };
    peer_->drop = [weak, &ioc] {
      asio::post(ioc, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    };
    ws_.control_callback([peer = peer_](beast::websocket::frame_type kind, beast::string_view) {
      if (kind != beast::websocket::frame_type::ping) return;
      std::lock_guard lock(peer->mu);
      ++peer->pings;
    });
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.async_accept(req, [self = this->shared_from_this(), onAccepted](beast::error_code ec) {
      if (ec) return self->Close();
      onAccepted();
      self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      {
        std::lock_guard lock(self->peer_->mu);
        self->peer_->inbox.push_back(
            {beast::buffers_to_string(self->buffer_.data()), self->ws_.got_binary()});
        self->peer_->cv.notify_all();
      }
      self->buffer_.clear();
      self->Read();
    });
  }

  void Queue(Outgoing out) {
    outbox_.push_back(std::move(out));
    if (outbox_.size() == 1) WriteNext();
  }

  void WriteNext() {
    if (outbox_.empty() || closed_) return;
    auto next = [self = this->shared_from_this()](beast::error_code ec, size_t = 0) {
      if (ec) return self->Close();
      self->outbox_.pop_front();
      self->WriteNext();
    };
    const Outgoing& out = outbox_.front();
    switch (out.kind) {
      case Outgoing::kPing:
        ws_.async_ping(beast::websocket::ping_data(out.data.substr(0, 125)), next);
        return;
      case Outgoing::kClose:
        // The client's answer ends the read loop, which closes the socket.
        ws_.async_close(beast::websocket::close_code::normal,
                        [self = this->shared_from_this()](beast::error_code) { self->Close(); });
        return;
      default:
        ws_.binary(out.kind == Outgoing::kBinary);
        ws_.async_write(asio::buffer(out.data), next);
    }
  }

  void Close() {
    closed_ = true;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    std::lock_guard lock(peer_->mu);
    peer_->closed = true;
    peer_->cv.notify_all();
  }

  beast::websocket::stream<Stream> ws_;
  std::shared_ptr<PeerState> peer_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outbox_;
  bool closed_ = false;
};

template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<ServerState> state, uint64_t id, asio::io_context& ioc)
      : ioc_(ioc),
        stream_(std::move(stream)),
        state_(std::move(state)),
        id_(id),
        timer_(stream_.get_executor()) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) {
                                  std::lock_guard lock(self->state_->mu);
                                  ++self->state_->failedHandshakes;
                                  self->state_->cv.notify_all();
                                  return;
                                }
                                self->Read();
                              });
    }
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(64 * 1024 * 1024);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return Close();
    http::request<http::string_body> req = parser_->release();
    RecordedRequest rec;
    rec.connectionId = id_;
    rec.tls = !std::is_same_v<Stream, beast::tcp_stream>;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    SplitTarget(rec.target, rec.path, rec.query);
    for (const auto& field : req) {
      rec.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    rec.body = req.body();
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    state_->Record(rec);
    if (beast::websocket::is_upgrade(req)) {
      std::unique_lock lock(state_->mu);
      if (state_->webSocketPaths.count(rec.path) != 0) {
        if (state_->refuseWebSockets) {
          lock.unlock();
          return Write(Reply(403, "refused\n"));
        }
        auto peer = std::make_shared<PeerState>();
        peer->request = rec;
        state_->peers.push_back(peer);
        lock.unlock();
        auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), peer);
        ws->Start(std::move(req), ioc_, [state = state_, peer] {
          std::lock_guard lock(state->mu);
          state->newPeers.push_back(peer);
          state->cv.notify_all();
        });
        return;
      }
    }
    Reply reply = state_->Answer(rec);
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = this->shared_from_this(), reply](beast::error_code ec) {
        if (!ec) self->Write(reply);
      });
      return;
    }
    Write(reply);
  }

  template <typename Body>
  std::shared_ptr<http::response<Body>> Head(const Reply& reply) {
    auto res = std::make_shared<http::response<Body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(reply.status));
    for (const auto& h : reply.headers) res->insert(h.name, h.value);
    if (res->find(http::field::content_type) == res->end()) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res->keep_alive(keepAlive_);
    return res;
  }

  void Write(Reply reply) {
    if (reply.trickleInterval.count() > 0) return WriteTrickled(std::move(reply));
    auto res = Head<http::string_body>(reply);
    res->body() = std::move(reply.body);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_) return self->Close();
                        self->Read();
                      });
  }

  void WriteTrickled(Reply reply) {
    auto res = Head<http::empty_body>(reply);
    res->content_length(reply.body.size());
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    http::async_write_header(stream_, *serializer,
                             [self = this->shared_from_this(), res, serializer, body, reply](
                                 beast::error_code ec, size_t) {
                               if (ec) return self->Close();
                               self->Trickle(body, 0, std::max<size_t>(reply.trickleBytes, 1),
                                             reply.trickleInterval);
                             });
  }

  void Trickle(std::shared_ptr<const std::string> body, size_t offset, size_t step,
               std::chrono::milliseconds interval) {
    if (offset >= body->size()) {
      if (!keepAlive_) return Close();
      return Read();
    }
    size_t n = std::min(step, body->size() - offset);
    asio::async_write(
        stream_, asio::buffer(body->data() + offset, n),
        [self = this->shared_from_this(), body, offset, n, step, interval](beast::error_code ec,
                                                                           size_t) {
          if (ec) return self->Close();
          self->timer_.expires_after(interval);
          self->timer_.async_wait([self, body, offset, n, step, interval](beast::error_code ec) {
            if (!ec) self->Trickle(body, offset + n, step, interval);
          });
        });
  }

  void Close() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::io_context& ioc_;
  Stream stream_;
  std::shared_ptr<ServerState> state_;
  uint64_t id_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = true;
  unsigned version_ = 11;
};

struct FakeServer::Impl {
  ServerOptions options;
  TestCA ca{"morvex fake server CA 1"};
  std::optional<TestCA> secondCA;
  // Every context handed to a connection; a stream refers to its context, so none is freed
  // before the io_context (declared after it) has destroyed the streams.
  std::vector<std::shared_ptr<ssl::context>> contexts;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<ServerState> state = std::make_shared<ServerState>();
  std::thread thread;
  uint16_t port = 0;

  std::vector<std::string> extraDnsNames;

  std::vector<std::string> DnsNames() const {
    std::vector<std::string> names = DefaultServerDnsNames();
    names.insert(names.end(), extraDnsNames.begin(), extraDnsNames.end());
    return names;
  }

  // A session over TLS with the context, or plain HTTP without one.
  void StartSession(tcp::socket socket, uint64_t id, std::shared_ptr<ssl::context> tls) {
    if (tls) {
      using Stream = beast::ssl_stream<beast::tcp_stream>;
      // The session keeps the context alive through the stream's shared state.
      auto session = std::make_shared<Session<Stream>>(
          Stream(beast::tcp_stream(std::move(socket)), *tls), state, id, ioc);
      if (contexts.empty() || contexts.back() != tls) contexts.push_back(tls);
      session->Start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), state, id,
                                                   ioc)
          ->Start();
    }
  }

  // Waits for the connection's first byte without taking it: 0x16 opens a TLS handshake
  // record, anything else is plain HTTP.
  void Sniff(std::shared_ptr<tcp::socket> socket, uint64_t id, std::shared_ptr<ssl::context> tls) {
    socket->async_wait(tcp::socket::wait_read, [this, socket, id, tls](beast::error_code ec) {
      if (ec) return;
      unsigned char first = 0;
      size_t n = socket->receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
      if (ec || n == 0) return;
      StartSession(std::move(*socket), id, first == 0x16 ? tls : nullptr);
    });
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        return Accept();
      }
      socket.set_option(tcp::no_delay(true));
      uint64_t id;
      std::shared_ptr<ssl::context> tls;
      {
        std::lock_guard lock(state->mu);
        id = ++state->connections;
        tls = state->tls;
      }
      if (options.tls && options.alsoPlain) {
        Sniff(std::make_shared<tcp::socket>(std::move(socket)), id, tls);
      } else {
        StartSession(std::move(socket), id, options.tls ? tls : nullptr);
      }
      Accept();
    });
  }
};

FakeServer::FakeServer(ServerOptions options) : FakeServer(std::move(options), {}) {}

FakeServer::FakeServer(ServerOptions options, std::vector<std::string> extraDnsNames)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->extraDnsNames = std::move(extraDnsNames);
  if (options.tls) {
    impl_->state->tls = MakeContext(impl_->ca.Issue(impl_->DnsNames(), DefaultServerIpAddresses()));
  }
  auto address = asio::ip::make_address(options.address);
  if (!address.is_loopback()) throw std::runtime_error("fake server: not a loopback address");
  tcp::endpoint endpoint(address, 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  StartThread(impl_->ioc, impl_->thread);
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->state->mu);
    for (auto& weak : impl_->state->peers) {
      if (auto peer = weak.lock()) peer->Detach();
    }
  }
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t FakeServer::Port() const { return impl_->port; }

std::string FakeServer::HostPort() const {
  return impl_->options.address + ":" + std::to_string(impl_->port);
}

std::string FakeServer::URL(std::string_view path) const {
  return (impl_->options.tls ? "https://" : "http://") + HostPort() + std::string(path);
}

const TestCA& FakeServer::CA() const { return impl_->ca; }

const TestCA& FakeServer::SecondCA() {
  std::lock_guard lock(impl_->state->mu);
  if (!impl_->secondCA) impl_->secondCA.emplace("morvex fake server CA 2");
  return *impl_->secondCA;
}

void FakeServer::UseSecondCA() {
  const TestCA& second = SecondCA();
  auto ctx = MakeContext(second.Issue(impl_->DnsNames(), DefaultServerIpAddresses()));
  std::lock_guard lock(impl_->state->mu);
  impl_->state->tls = ctx;
}

void FakeServer::UseFirstCA() {
  auto ctx = MakeContext(impl_->ca.Issue(impl_->DnsNames(), DefaultServerIpAddresses()));
  std::lock_guard lock(impl_->state->mu);
  impl_->state->tls = ctx;
}

void FakeServer::SetReply(const std::string& method, const std::string& path, Reply reply) {
  SetHandler(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeServer::SetHandler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->handlers[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->requests;
}

std::vector<RecordedRequest> FakeServer::RequestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->state->mu);
  for (const auto& r : impl_->state->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool FakeServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state->mu);
  return impl_->state->cv.wait_for(lock, timeout,
                                   [&] { return impl_->state->requests.size() >= count; });
}

void FakeServer::ClearRequests() {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->requests.clear();
}

void FakeServer::EnableWebSocket(const std::string& path) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->webSocketPaths.insert(path);
}

void FakeServer::RefuseWebSockets(bool refuse) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->refuseWebSockets = refuse;
}

std::shared_ptr<WebSocketPeer> FakeServer::WaitWebSocket(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->state->mu);
  if (!impl_->state->cv.wait_for(lock, timeout, [&] { return !impl_->state->newPeers.empty(); })) {
    return nullptr;
  }
  auto peer = impl_->state->newPeers.front();
  impl_->state->newPeers.pop_front();
  return peer;
}

uint64_t FakeServer::ConnectionCount() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->connections;
}

uint64_t FakeServer::FailedHandshakes() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->failedHandshakes;
}

bool FakeServer::WaitForFailedHandshakes(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state->mu);
  return impl_->state->cv.wait_for(lock, timeout,
                                   [&] { return impl_->state->failedHandshakes >= count; });
}

// ---- proxy ----

struct ProxyState {
  mutable std::mutex mu;
  std::vector<ProxyRequest> requests;
  uint64_t connections = 0;
};

// Copies bytes from one socket to the other until either side ends.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(tcp::socket client, tcp::socket upstream)
      : client_(std::move(client)), upstream_(std::move(upstream)) {}

  void Start(std::string toUpstream) {
    auto self = shared_from_this();
    if (!toUpstream.empty()) {
      auto data = std::make_shared<std::string>(std::move(toUpstream));
      asio::async_write(upstream_, asio::buffer(*data), [self, data](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->Pump(self->client_, self->upstream_, self->up_);
      });
    } else {
      Pump(client_, upstream_, up_);
    }
    Pump(upstream_, client_, down_);
  }

 private:
  void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    auto self = shared_from_this();
    from.async_read_some(
        asio::buffer(buf), [self, &from, &to, &buf](beast::error_code ec, size_t n) {
          if (ec) return self->Close();
          asio::async_write(to, asio::buffer(buf.data(), n),
                            [self, &from, &to, &buf](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Pump(from, to, buf);
                            });
        });
  }

  void Close() {
    beast::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket upstream_;
  std::array<char, 16384> up_{};
  std::array<char, 16384> down_{};
};

class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  ProxySession(tcp::socket socket, std::shared_ptr<ProxyState> state, uint64_t id)
      : client_(std::move(socket)), upstream_(client_.get_executor()), state_(state), id_(id) {}

  void Start() {
    asio::async_read_until(client_, asio::dynamic_buffer(head_), "\r\n\r\n",
                           [self = shared_from_this()](beast::error_code ec, size_t n) {
                             if (!ec) self->OnHead(n);
                           });
  }

 private:
  void OnHead(size_t headLen) {
    std::string_view head(head_.data(), headLen);
    ProxyRequest req;
    req.connectionId = id_;
    size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == pos || end == std::string_view::npos) break;
      std::string_view h = head.substr(pos, end - pos);
      size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
      }
      pos = end + 2;
    }
    // The port the client named; the host is always loopback.
    std::string authority = req.target;
    bool connect = req.method == "CONNECT";
    if (!connect) {
      size_t scheme = authority.find("://");
      if (scheme == std::string::npos) return;
      authority = authority.substr(scheme + 3);
      authority = authority.substr(0, authority.find('/'));
    }
    std::string port = connect ? "443" : "80";
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
      port = authority.substr(colon + 1);
    }
    {
      std::lock_guard lock(state_->mu);
      state_->requests.push_back(req);
    }
    std::string rest = connect ? head_.substr(headLen) : head_;
    uint16_t portNumber = static_cast<uint16_t>(std::stoi(port));
    upstream_.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), portNumber),
        [self = shared_from_this(), connect, rest](beast::error_code ec) {
          if (ec) {
            auto reply = std::make_shared<std::string>(
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            asio::async_write(self->client_, asio::buffer(*reply),
                              [self, reply](beast::error_code, size_t) {});
            return;
          }
          if (!connect) {
            std::make_shared<Pipe>(std::move(self->client_), std::move(self->upstream_))
                ->Start(rest);
            return;
          }
          auto reply = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
          asio::async_write(self->client_, asio::buffer(*reply),
                            [self, reply, rest](beast::error_code ec, size_t) {
                              if (ec) return;
                              std::make_shared<Pipe>(std::move(self->client_),
                                                     std::move(self->upstream_))
                                  ->Start(rest);
                            });
        });
  }

  tcp::socket client_;
  tcp::socket upstream_;
  std::shared_ptr<ProxyState> state_;
  uint64_t id_;
  std::string head_;
};

struct ConnectProxy::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<ProxyState> state = std::make_shared<ProxyState>();
  std::thread thread;
  uint16_t port = 0;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        return Accept();
      }
      uint64_t id;
      {
        std::lock_guard lock(state->mu);
        id = ++state->connections;
      }
      std::make_shared<ProxySession>(std::move(socket), state, id)->Start();
      Accept();
    });
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  StartThread(impl_->ioc, impl_->thread);
}

ConnectProxy::~ConnectProxy() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t ConnectProxy::Port() const { return impl_->port; }

std::string ConnectProxy::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ProxyRequest> ConnectProxy::Requests() const {
  std::lock_guard lock(impl_->state->mu);
  return impl_->state->requests;
}

void ConnectProxy::ClearRequests() {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->requests.clear();
}

}  // namespace morvex::server
