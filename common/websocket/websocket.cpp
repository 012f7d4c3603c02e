#include <utility>
// Asio needs <utility> first.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "base/base64.h"
#include "base/curl.h"
#include "base/wraptask.h"
#include "common/httpbase/user_agent.h"
#include "common/httputil/httputil.h"
#include "common/requester/requester.h"
#include "common/requester/url.h"
#include "common/websocket/websocket.h"

namespace morvex::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The one network context of every connection; it lives as long as the process.
asio::io_context& Io() {
  static auto* io = new asio::io_context(1);
  return *io;
}

// Starts the network thread that serves Io() on the first call; a failed start is retried by
// the next call.
base::Result<void> EnsureNetworkThread() {
  static std::mutex mu;
  static bool running = false;
  std::lock_guard lock(mu);
  if (running) return {};
  asio::io_context* ioc = &Io();
  auto started = base::StartWithDefaultPanicHandler([ioc] {
    auto guard = asio::make_work_guard(*ioc);
    for (;;) {
      try {
        ioc->run();
        return;
      } catch (const std::exception&) {
        // A completion handler threw; the failed call has been told, go on serving.
      }
    }
  });
  if (!started) return base::Fail(base::Wrapf(started.error(), "web-socket network thread"));
  running = true;
  return {};
}

base::Error FromCode(std::string_view what, const beast::error_code& ec) {
  return base::Errorf("{}: {}", what, ec.message());
}

struct Target {
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;  // path and query
};

base::Result<Target> ParseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return base::Fail(base::Errorf("websocket: unsupported URL {}", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  Target t;
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!t.path.empty() && t.path[0] == '?') t.path = "/" + t.path;
  if (size_t hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (authority.find('@') != std::string_view::npos) {
    return base::Fail(base::Error("websocket: user information in the URL is not supported"));
  }
  t.hostHeader = std::string(authority);
  std::string_view hostPart = authority;
  std::string_view port = "443";
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::Fail(base::Errorf("websocket: bad host in {}", url));
    hostPart = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':')
        return base::Fail(base::Errorf("websocket: bad host in {}", url));
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (hostPart.empty() || port.empty() ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(base::Errorf("websocket: bad host in {}", url));
  }
  t.host = std::string(hostPart);
  t.port = std::string(port);
  return t;
}

// The user information of a proxy URL ("user:password"), empty when none.
std::string ProxyUserInfo(std::string_view proxyUrl) {
  size_t scheme = proxyUrl.find("://");
  std::string_view rest = scheme == std::string_view::npos ? proxyUrl : proxyUrl.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? "" : std::string(authority.substr(0, at));
}

}  // namespace

DialOptions ServerDialOptions(const log::FieldLogger& logger, std::string url) {
  DialOptions dial;
  dial.url = std::move(url);
  dial.headers.emplace_back("User-Agent", httpbase::UserAgentValue());
  requester::ExtraHeaders extra = requester::GetExtraHTTPHeaders(logger);
  if (extra.headers.empty() && extra.err) {
    logger.WithError(*extra.err).Error("Failed to construct extra HTTP headers");
  }
  for (const auto& [name, value] : extra.headers) {
    dial.headers.emplace_back(httputil::CanonicalHeaderKey(name), value);
  }
  dial.roots = requester::GetRootCAs(logger);
  dial.proxy = requester::GetProxyFunc(logger);
  return dial;
}

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  using Stream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

  ssl::context tls{ssl::context::tls_client};
  std::optional<Stream> stream;
  tcp::resolver resolver{Io()};
  beast::flat_buffer readBuffer;
  std::mutex writeMu;  // one write or ping at a time
  std::mutex closeMu;
  bool closed = false;
  std::chrono::milliseconds writeTimeout{0};

  std::optional<Clock::time_point> WriteDeadline() const {
    if (writeTimeout <= std::chrono::milliseconds::zero()) return std::nullopt;
    return Clock::now() + writeTimeout;
  }

  // Closes the socket on the network thread (ends every operation in progress there).
  void Abort() {
    asio::post(Io(), [self = shared_from_this()] {
      self->resolver.cancel();
      if (!self->stream) return;
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(*self->stream).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  bool IsClosed() {
    std::lock_guard lock(closeMu);
    return closed;
  }

  // Runs start(done) on the network thread and waits for done's code; at the deadline the
  // connection is aborted (the operation then ends at once) and timed_out is returned.
  template <typename Start>
  beast::error_code Await(Start start, std::optional<Clock::time_point> deadline = std::nullopt) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    asio::post(Io(), [self = shared_from_this(), start = std::move(start), done]() mutable {
      // The completion holds the connection, so it outlives every handler of its own.
      start([done, self](beast::error_code ec) { done->set_value(ec); });
    });
    if (deadline && result.wait_until(*deadline) == std::future_status::timeout) {
      Abort();
      result.wait();
      return beast::error::timeout;
    }
    return result.get();
  }
};

Connection::Connection(std::shared_ptr<Impl> impl, std::string remote)
    : impl_(std::move(impl)), remote_(std::move(remote)) {}

Connection::~Connection() { (void)Close(); }

base::Result<std::shared_ptr<Connection>> Connection::Dial(const DialOptions& options) {
  curl::InitTlsOnce();
  if (auto running = EnsureNetworkThread(); !running) return base::Fail(running.error());
  auto target = ParseTarget(options.url);
  if (!target) return base::Fail(target.error());
  const Clock::time_point deadline = Clock::now() + options.handshakeTimeout;

  // Where the TCP connection goes: the server or the proxy.
  std::string connectHost = target->host, connectPort = target->port, proxyAuth;
  bool viaProxy = false;
  if (options.proxy) {
    std::string httpsForm = "https://" + options.url.substr(std::string_view("wss://").size());
    if (auto proxyUrl = options.proxy(httpsForm)) {
      auto parts = requester::ParseURL(*proxyUrl);
      if (!parts || parts->scheme != "http") {
        return base::Fail(base::Error("websocket: only http:// proxies can carry a web socket"));
      }
      connectHost = parts->host;
      connectPort = std::to_string(parts->port);
      if (std::string user = ProxyUserInfo(*proxyUrl); !user.empty())
        proxyAuth = "Basic " + base::Base64Encode(user);
      viaProxy = true;
    }
  }

  auto impl = std::make_shared<Impl>();
  impl->tls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(impl->tls.native_handle(), TLS1_2_VERSION);
  requester::CertPoolPtr roots = options.roots;
  if (!roots) {
    auto system = requester::CertPool::SystemRoots();
    if (!system) return base::Fail(system.error());
    roots = std::make_shared<requester::CertPool>(std::move(*system));
  }
  X509_STORE* store = roots->Store();
  if (store == nullptr || X509_STORE_up_ref(store) != 1) {
    return base::Fail(base::Error("websocket: cannot build the root certificate store"));
  }
  SSL_CTX_set_cert_store(impl->tls.native_handle(), store);
  impl->stream.emplace(Io(), impl->tls);
  // From here on the stream is touched only on the network thread: a completion handler
  // may still be unwinding there when the dialling thread goes on.
  impl->stream->read_message_max(options.maxMessageSize);
  impl->writeTimeout = options.writeTimeout;

  // TCP.
  tcp::resolver::results_type endpoints;
  beast::error_code ec = impl->Await(
      [impl, &endpoints, connectHost, connectPort](auto done) {
        impl->resolver.async_resolve(connectHost, connectPort,
                                     [&endpoints, done](beast::error_code ec, auto results) {
                                       endpoints = std::move(results);
                                       done(ec);
                                     });
      },
      deadline);
  if (ec) return base::Fail(FromCode("dial tcp " + connectHost + ":" + connectPort, ec));
  std::string remote;
  ec = impl->Await(
      [impl, &endpoints, &remote](auto done) {
        beast::get_lowest_layer(*impl->stream)
            .async_connect(
                endpoints, [impl, &remote, done](beast::error_code ec, const tcp::endpoint& ep) {
                  if (!ec) {
                    remote = ep.address().is_v6()
                                 ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                 : ep.address().to_string() + ":" + std::to_string(ep.port());
                  }
                  if (!ec) {
                    beast::error_code ignored;
                    beast::get_lowest_layer(*impl->stream)
                        .socket()
                        .set_option(tcp::no_delay(true), ignored);
                  }
                  done(ec);
                });
      },
      deadline);
  if (ec) return base::Fail(FromCode("dial tcp " + connectHost + ":" + connectPort, ec));

  // The proxy hop.
  if (viaProxy) {
    std::string authority = target->host.find(':') != std::string::npos
                                ? "[" + target->host + "]:" + target->port
                                : target->host + ":" + target->port;
    http::request<http::empty_body> req(http::verb::connect, authority, 11);
    req.set(http::field::host, authority);
    if (!proxyAuth.empty()) req.set(http::field::proxy_authorization, proxyAuth);
    http::response<http::empty_body> res;
    ec = impl->Await(
        [impl, &req, &res](auto done) {
          http::async_write(
              beast::get_lowest_layer(*impl->stream), req,
              [impl, &res, done](beast::error_code ec, size_t) {
                if (ec) return done(ec);
                auto parser = std::make_shared<http::response_parser<http::empty_body>>();
                parser->skip(true);
                http::async_read(beast::get_lowest_layer(*impl->stream), impl->readBuffer, *parser,
                                 [parser, &res, done](beast::error_code ec, size_t) {
                                   if (!ec) res = parser->release();
                                   done(ec);
                                 });
              });
        },
        deadline);
    if (ec) return base::Fail(FromCode("proxy CONNECT", ec));
    if (res.result_int() != 200) {
      return base::Fail(
          base::Errorf("proxy CONNECT: {} {}", res.result_int(), std::string(res.reason())));
    }
  }

  // TLS, verifying the server's name or address.
  std::string host = target->host;
  long verifyResult = X509_V_OK;
  ec = impl->Await(
      [impl, host, viaProxy, &verifyResult](auto done) {
        if (viaProxy) impl->readBuffer.clear();
        SSL* ssl = impl->stream->next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        beast::error_code addrEc;
        asio::ip::make_address(host, addrEc);
        if (addrEc) {
          SSL_set_tlsext_host_name(ssl, host.c_str());
          X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        }
        impl->stream->next_layer().async_handshake(
            ssl::stream_base::client, [impl, &verifyResult, done](beast::error_code ec) {
              if (ec)
                verifyResult = SSL_get_verify_result(impl->stream->next_layer().native_handle());
              done(ec);
            });
      },
      deadline);
  if (ec && verifyResult != X509_V_OK) {
    return base::Fail(
        base::Error::WithDetail(FromCode("tls handshake", ec).Message(),
                                std::make_shared<requester::TransportError>(
                                    requester::TransportError::Kind::kCertificate, 0)));
  }
  if (ec) return base::Fail(FromCode("tls handshake", ec));

  // The upgrade.
  ws::response_type res;
  ec = impl->Await(
      [impl, &res, hostHeader = target->hostHeader, path = target->path,
       headers = options.headers](auto done) {
        impl->stream->set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
          for (const auto& [name, value] : headers) {
            if (beast::iequals(name, "User-Agent")) {
              req.set(http::field::user_agent, value);
            } else {
              req.insert(name, value);
            }
          }
        }));
        impl->stream->async_handshake(res, hostHeader, path, [impl, done](beast::error_code ec) {
          if (!ec) {
            impl->stream->set_option(
                ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
            impl->stream->binary(true);
          }
          done(ec);
        });
      },
      deadline);
  if (ec) {
    if (res.result_int() != 0) {
      std::string status = std::to_string(res.result_int()) + " " + std::string(res.reason());
      return base::Fail(base::Error::WithDetail("websocket: bad handshake",
                                                std::make_shared<HandshakeStatusError>(status)));
    }
    return base::Fail(FromCode("websocket handshake", ec));
  }
  return std::shared_ptr<Connection>(new Connection(std::move(impl), std::move(remote)));
}

base::Result<ReceivedMessage> Connection::Read() {
  if (impl_->IsClosed()) return base::Fail(base::Error("websocket: connection is closed"));
  ReceivedMessage msg;
  auto impl = impl_;
  beast::error_code ec = impl->Await([impl, &msg](auto done) {
    impl->readBuffer.clear();
    impl->stream->async_read(impl->readBuffer, [impl, &msg, done](beast::error_code ec, size_t) {
      if (!ec) {
        msg.binary = impl->stream->got_binary();
        msg.data = beast::buffers_to_string(impl->readBuffer.data());
        impl->readBuffer.clear();
      }
      done(ec);
    });
  });
  if (ec) return base::Fail(FromCode("websocket read", ec));
  return msg;
}

base::Result<void> Connection::Write(std::string_view data, bool binary) {
  std::lock_guard lock(impl_->writeMu);
  if (impl_->IsClosed()) return base::Fail(base::Error("websocket: connection is closed"));
  auto impl = impl_;
  beast::error_code ec = impl->Await(
      [impl, data, binary](auto done) {
        impl->stream->binary(binary);
        impl->stream->async_write(asio::buffer(data.data(), data.size()),
                                  [done](beast::error_code ec, size_t) { done(ec); });
      },
      impl->WriteDeadline());
  if (ec) return base::Fail(FromCode("websocket write", ec));
  return {};
}

base::Result<void> Connection::Ping(std::string_view payload) {
  std::lock_guard lock(impl_->writeMu);
  if (impl_->IsClosed()) return base::Fail(base::Error("websocket: connection is closed"));
  auto impl = impl_;
  std::string_view cut = payload.substr(0, ws::ping_data{}.max_size());
  ws::ping_data data(cut.data(), cut.size());
  beast::error_code ec = impl->Await(
      [impl, data](auto done) {
        impl->stream->async_ping(data, [done](beast::error_code ec) { done(ec); });
      },
      impl->WriteDeadline());
  if (ec) return base::Fail(FromCode("websocket ping", ec));
  return {};
}

base::Result<void> Connection::Close() {
  {
    std::lock_guard lock(impl_->closeMu);
    if (impl_->closed) return {};
    impl_->closed = true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto closedNow = done->get_future();
  asio::post(Io(), [impl = impl_, done] {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(*impl->stream).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    done->set_value();
  });
  closedNow.wait();
  return {};
}

}  // namespace morvex::websocket
