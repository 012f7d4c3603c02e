#include "common/requester/transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/requester/proxy.h"
#include "common/requester/requester.h"
#include "testing/server/fake_server.h"

namespace morvex::requester {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

CertPoolPtr PoolOf(const std::string& pem) {
  auto pool = std::make_shared<CertPool>();
  pool->AppendCertsFromPEM(pem);
  return pool;
}

HTTPRequest Get(std::string url, std::vector<HeaderField> headers = {}) {
  HTTPRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = std::chrono::seconds(20);
  return req;
}

std::vector<std::string> HeaderNames(const server::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  return names;
}

class Discard final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A TCP listener on 127.0.0.1 that nobody accepts from, with its address in addr; -1 when
// it cannot be had.
int LoopbackListener(int backlog, sockaddr_in& addr) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

class TransportTest : public ::testing::Test {
 protected:
  server::FakeServer server_;
  HTTPTransport transport_{{}, TLSConfig{PoolOf(server_.CA().CertPem())}};
};

// The process ends (exit) while other threads are in TLS handshakes and transfers: the TLS
// library must not have torn itself down under them.
TEST_F(TransportTest, TheProcessMayEndWhileRequestsAreInFlight) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server_.SetReply("GET", "/busy", {200, std::string(64 * 1024, 'x')});
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          std::atomic<int> done{0};
          for (int t = 0; t < 4; ++t) {
            std::thread([&] {
              for (;;) {
                HTTPTransport fresh({}, TLSConfig{PoolOf(server_.CA().CertPem())});
                (void)fresh.RoundTrip(Get(server_.URL("/busy")));
                ++done;
              }
            }).detach();
          }
          while (done.load() < 1 + round) std::this_thread::yield();
          std::exit(7);
        },
        ::testing::ExitedWithCode(7), "")
        << "round " << round;
  }
}

TEST_F(TransportTest, SequentialRequestsShareOneConnection) {
  server_.SetReply("GET", "/tarsk/api/ping", {200, "pong"});
  for (int i = 0; i < 5; ++i) {
    auto resp = transport_.RoundTrip(Get(server_.URL("/tarsk/api/ping?n=" + std::to_string(i))));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "pong");
  }
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) EXPECT_EQ(r.connectionId, requests.front().connectionId);
  EXPECT_EQ(requests[3].query, "n=3");
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  EXPECT_EQ(transport_.IdleConnections(), 1u);
}

TEST_F(TransportTest, ConcurrentRequestsKeepAtMostTwoIdleConnectionsPerHost) {
  server_.SetReply("GET", "/slow", {200, "x", {}, std::chrono::milliseconds(300)});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(transport_.RoundTrip(Get(server_.URL("/slow")))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(transport_.IdleConnections(), 2u);
}

TEST_F(TransportTest, SendsExactlyTheGivenHeadersAndBody) {
  server_.SetReply("POST", "/echo", {201, "made"});
  HTTPRequest req = Get(server_.URL("/echo"), {{"Content-Type", "application/json; charset=utf-8"},
                                               {"User-Agent", "agent/1"},
                                               {"X-Vyq-Signature", ""}});
  req.method = "POST";
  req.body = "{\"a\":1}";
  auto resp = transport_.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  auto r = server_.Requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.HeaderValue("User-Agent"), "agent/1");
  EXPECT_TRUE(r.HasHeader("X-Vyq-Signature"));
  EXPECT_EQ(r.HeaderValue("X-Vyq-Signature"), "");
  EXPECT_THAT(HeaderNames(r), ::testing::UnorderedElementsAre("Host", "Content-Type", "User-Agent",
                                                              "X-Vyq-Signature", "Content-Length"));
}

TEST_F(TransportTest, RejectsHeaderInjection) {
  for (const auto& field : std::vector<HeaderField>{
           {"X-A", "v\r\nX-Injected: 1"}, {"X-B", std::string("v\0w", 3)}, {"Bad Name", "v"}}) {
    auto resp = transport_.RoundTrip(Get(server_.URL("/x"), {field}));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().As<TransportError>()->GetKind(), TransportError::Kind::kInvalidRequest);
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(TransportTest, UnknownAuthorityIsACertificateError) {
  HTTPTransport other({}, TLSConfig{PoolOf(server::TestCA("stranger").CertPem())});
  auto resp = other.RoundTrip(Get(server_.URL("/x")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsCertificateVerificationError(resp.error())) << resp.error().Message();
  EXPECT_THAT(resp.error().Message(), HasSubstr("Get \"" + server_.URL("/x") + "\": "));

  // The system roots do not know the test CA either.
  HTTPTransport system({}, TLSConfig{});
  auto sys = system.RoundTrip(Get(server_.URL("/x")));
  ASSERT_FALSE(sys);
  EXPECT_TRUE(IsCertificateVerificationError(sys.error()));
}

TEST_F(TransportTest, WrongHostNameIsACertificateError) {
  // The certificate names 127.0.0.1 but not 127.0.0.2.
  server::FakeServer elsewhere({.tls = true, .address = "127.0.0.2"});
  HTTPTransport transport({}, TLSConfig{PoolOf(elsewhere.CA().CertPem())});
  auto resp = transport.RoundTrip(Get(elsewhere.URL("/x")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsCertificateVerificationError(resp.error())) << resp.error().Message();
}

TEST_F(TransportTest, UnverifiedExchangesNeverShareAVerifiedConnection) {
  server_.SetReply("GET", "/x", {200, "ok"});
  HTTPTransport transport({}, TLSConfig{PoolOf(server::TestCA("stranger").CertPem())});
  HTTPRequest insecure = Get(server_.URL("/x"));
  insecure.insecureSkipVerify = true;
  for (int i = 0; i < 2; ++i) {
    auto resp = transport.RoundTrip(insecure);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "ok");
  }
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  // The idle unverified connection is not handed to a verified exchange.
  auto verified = transport.RoundTrip(Get(server_.URL("/x")));
  ASSERT_FALSE(verified);
  EXPECT_TRUE(IsCertificateVerificationError(verified.error())) << verified.error().Message();
  EXPECT_EQ(server_.ConnectionCount(), 2u);
}

TEST_F(TransportTest, HttpOneKeepsHeaderNamesAndTheGivenHost) {
  server::FakeServer named(server::ServerOptions{}, {"jyv.cn-test.localhost"});
  named.SetReply("GET", "/x", {200, "ok"});
  HTTPTransport transport({}, TLSConfig{PoolOf(named.CA().CertPem())});
  HTTPRequest req = Get(named.URL("/x"), {{"x-Mixed-CASE", "1"}, {"Host", "other.example"}});
  req.http1Only = true;
  auto resp = transport.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto r = named.Requests().at(0);
  EXPECT_EQ(r.HeaderValue("Host"), "other.example");
  EXPECT_THAT(HeaderNames(r), ::testing::Contains("x-Mixed-CASE"));
}

TEST_F(TransportTest, ConnectionRefusedIsNotACertificateError) {
  uint16_t dead;
  {
    server::FakeServer gone;
    dead = gone.Port();
  }
  auto resp = transport_.RoundTrip(Get("https://127.0.0.1:" + std::to_string(dead) + "/x"));
  ASSERT_FALSE(resp);
  EXPECT_FALSE(IsCertificateVerificationError(resp.error()));
}

TEST_F(TransportTest, TimeoutAndCancellation) {
  server_.SetReply("GET", "/slow", {200, "late", {}, std::chrono::seconds(30)});
  HTTPRequest req = Get(server_.URL("/slow"));
  req.timeout = std::chrono::milliseconds(300);
  auto timedOut = transport_.RoundTrip(req);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().As<TransportError>()->GetKind(), TransportError::Kind::kTimeout);

  std::stop_source stop;
  req.timeout = std::chrono::seconds(0);
  req.stop = stop.get_token();
  server_.ClearRequests();
  std::thread canceller([&] {
    if (server_.WaitForRequests(1)) stop.request_stop();
  });
  auto canceled = transport_.RoundTrip(req);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().As<TransportError>()->GetKind(), TransportError::Kind::kCanceled);
}

// Limits beyond what a 32-bit count of milliseconds holds: the reply, late as it is, arrives
// within each of them.
TEST_F(TransportTest, VeryLongTimeLimitsHold) {
  server_.SetReply("GET", "/late", {200, "late", {}, std::chrono::milliseconds(500)});
  const std::chrono::milliseconds limits[] = {
      std::chrono::milliseconds((int64_t{1} << 32) + 100),  // 49.7 days and 100 ms
      std::chrono::hours(24 * 25),
      std::chrono::milliseconds::max(),
  };
  for (auto limit : limits) {
    HTTPRequest req = Get(server_.URL("/late"));
    req.timeout = limit;
    auto resp = transport_.RoundTrip(req);
    ASSERT_TRUE(resp) << limit.count() << " ms: " << resp.error().Message();
    EXPECT_EQ(resp->body, "late");
  }
}

// A server that takes the TCP connection and never speaks TLS: the handshake limit (10 s)
// ends the exchange long before the request's own limit.
TEST_F(TransportTest, SilentServerFailsAtTheHandshakeLimit) {
  sockaddr_in addr{};
  const int listener = LoopbackListener(4, addr);
  ASSERT_GE(listener, 0);

  HTTPRequest req = Get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  req.timeout = std::chrono::seconds(25);
  auto resp = transport_.RoundTrip(req);
  ::close(listener);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().As<TransportError>()->GetKind(), TransportError::Kind::kTimeout);
  EXPECT_THAT(resp.error().Message(), HasSubstr("TLS handshake timeout"));
}

// A peer whose accept queue is full drops every further handshake: the request's own
// connect limit ends the attempt, long before the transport's 30 s and the request's limit.
TEST_F(TransportTest, ConnectLimitEndsAHandshakeThatNeverCompletes) {
  sockaddr_in addr{};
  const int listener = LoopbackListener(0, addr);
  ASSERT_GE(listener, 0);
  // Connections nobody accepts, until one of them stays unanswered: the queue is full.
  std::vector<int> fillers;
  for (bool full = false; !full && fillers.size() < 64;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    full = ::poll(&p, 1, 500) == 0;
  }

  HTTPRequest req = Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x");
  req.connectTimeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  auto resp = transport_.RoundTrip(req);
  const auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().As<TransportError>()->GetKind(), TransportError::Kind::kTimeout);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(TransportTest, ABodyOverItsLimitIsAnErrorButASinkHasNone) {
  server_.SetReply("GET", "/big", {200, std::string(100 * 1024, 'x')});
  HTTPRequest req = Get(server_.URL("/big"));
  req.bodyLimit = 100 * 1024;
  auto exact = transport_.RoundTrip(req);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), 100u * 1024);

  req.bodyLimit = 100 * 1024 - 1;
  auto over = transport_.RoundTrip(req);
  ASSERT_FALSE(over);
  EXPECT_THAT(over.error().Message(), HasSubstr("the reply's body is longer than 102399 bytes"));
  ASSERT_NE(over.error().As<TransportError>(), nullptr);
  EXPECT_EQ(over.error().As<TransportError>()->GetKind(), TransportError::Kind::kBodyTooLong);

  // The default limit holds for a reply of any size.
  server_.SetReply("GET", "/huge", {200, std::string(httpbase::kDefaultBodyLimit + 1, 'x')});
  EXPECT_FALSE(transport_.RoundTrip(Get(server_.URL("/huge"))));

  size_t streamed = 0;
  req.bodyLimit = 1;
  req.bodySink = [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  auto sunk = transport_.RoundTrip(req);
  ASSERT_TRUE(sunk) << sunk.error().Message();
  EXPECT_EQ(streamed, 100u * 1024);
}

TEST_F(TransportTest, StatusesAreReplies) {
  for (int status : {400, 401, 404, 500}) {
    server_.SetReply("GET", "/status", {status, "body " + std::to_string(status)});
    auto resp = transport_.RoundTrip(Get(server_.URL("/status")));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, status);
    EXPECT_EQ(resp->body, "body " + std::to_string(status));
  }
}

// ---- redirects ----

TEST_F(TransportTest, RedirectsKeepSensitiveHeadersOnlyOnTheSameHostOverHttps) {
  server::FakeServer other;  // reached as "localhost": another host
  server::FakeServer plain({.tls = false});
  auto trustBoth = std::make_shared<CertPool>();
  trustBoth->AppendCertsFromPEM(server_.CA().CertPem());
  trustBoth->AppendCertsFromPEM(other.CA().CertPem());
  HTTPTransport transport({}, TLSConfig{trustBoth});

  struct Case {
    const char* name;
    std::string location;
    server::FakeServer* target;
    bool keepsSecret;
  };
  std::vector<Case> cases = {
      {"same host", server_.URL("/final"), &server_, true},
      {"other host", "https://localhost:" + std::to_string(other.Port()) + "/final", &other, false},
      {"https to http", plain.URL("/final"), &plain, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    c.target->ClearRequests();
    server_.SetReply("GET", "/start", {302, "", {{"Location", c.location}}});
    c.target->SetReply("GET", "/final", {200, "arrived"});
    auto resp = transport.RoundTrip(Get(
        server_.URL("/start"), {{"User-Agent", "agent/1"}, {"X-Vyq-Session-Id", "secret", true}}));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "arrived");
    auto finals = c.target->RequestsTo("/final");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].HeaderValue("User-Agent"), "agent/1");
    EXPECT_EQ(finals[0].HasHeader("X-Vyq-Session-Id"), c.keepsSecret);
  }
}

TEST_F(TransportTest, RedirectRules) {
  // 303 turns a POST into a GET without body; 307 keeps both.
  server_.SetReply("POST", "/see-other", {303, "", {{"Location", "/landing"}}});
  server_.SetReply("POST", "/temporary", {307, "", {{"Location", "/landing"}}});
  server_.SetHandler("", "/landing", [](const server::RecordedRequest& r) {
    return server::Reply{200, r.method + ":" + r.body};
  });
  for (auto [path, want] :
       {std::pair{"/see-other", "GET:"}, std::pair{"/temporary", "POST:data"}}) {
    HTTPRequest req = Get(server_.URL(path));
    req.method = "POST";
    req.body = "data";
    auto resp = transport_.RoundTrip(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, want);
  }

  // Redirects that are not followed.
  server_.SetReply("GET", "/loop", {302, "", {{"Location", "/loop"}}});
  auto loop = transport_.RoundTrip(Get(server_.URL("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server_.RequestsTo("/loop").size(), 10u);

  server_.SetReply("GET", "/file", {302, "", {{"Location", "file:///etc/passwd"}}});
  auto file = transport_.RoundTrip(Get(server_.URL("/file")));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().As<TransportError>()->GetKind(), TransportError::Kind::kInvalidRequest);

  HTTPRequest noFollow = Get(server_.URL("/loop"));
  noFollow.followRedirects = false;
  auto reply = transport_.RoundTrip(noFollow);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
}

// ---- proxy ----

TEST(ProxyFuncTest, Decisions) {
  log::Logger logger;
  logger.SetOutput(std::make_shared<Discard>());
  ScopedEnv md("MORVEX_PELLON_METADATA_ADDRESS", "metadata.test:8080");
  struct Case {
    std::string value;
    std::string url;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"proxy.test:3128", "https://server.test/x", "http://proxy.test:3128"},
      {"proxy.test:3128", "http://server.test/x", "http://proxy.test:3128"},
      {"http://u:p@proxy.test:3128", "https://server.test/x", "http://u:p@proxy.test:3128"},
      {"socks5://proxy.test:1080", "https://server.test/x", "socks5://proxy.test:1080"},
      {"https://proxy.test", "https://server.test/x", "https://proxy.test"},
      {"proxy.test:3128", "https://localhost:8443/x", std::nullopt},
      {"proxy.test:3128", "https://LOCALHOST/x", std::nullopt},
      {"proxy.test:3128", "https://127.0.0.1/x", std::nullopt},
      {"proxy.test:3128", "https://127.8.9.10/x", std::nullopt},
      {"proxy.test:3128", "https://[::1]:9/x", std::nullopt},
      {"proxy.test:3128", "http://metadata.test:8080/latest/meta-data/region-id", std::nullopt},
      {"proxy.test:3128", "http://metadata.test:9090/other", "http://proxy.test:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.url);
    ProxyFunc f = BuildProxyFunc(logger, c.value);
    ASSERT_TRUE(f);
    EXPECT_EQ(f(c.url), c.want);
  }
  EXPECT_FALSE(BuildProxyFunc(logger, ""));
  EXPECT_FALSE(BuildProxyFunc(logger, "proxy host:3128"));
}

TEST(ProxyFuncTest, MetadataServiceAtItsDefaultAddressGoesDirect) {
  log::Logger logger;
  logger.SetOutput(std::make_shared<Discard>());
  unsetenv("MORVEX_PELLON_METADATA_ADDRESS");
  ProxyFunc f = BuildProxyFunc(logger, "proxy.test:3128");
  EXPECT_EQ(f("http://169.254.169.254/latest/meta-data/instance-id"), std::nullopt);
  EXPECT_EQ(f("http://169.254.169.253/x"), "http://proxy.test:3128");
}

TEST(ProxyFuncTest, MasksThePassword) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"http://user:secret@proxy:3128", "http://user:xxxxx@proxy:3128"},
           {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
           {"http://user@proxy:3128", "http://user@proxy:3128"},
           {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
           {"proxy:3128", "proxy:3128"},
       }) {
    EXPECT_EQ(MaskProxyPassword(c.in), c.want);
  }
}

TEST(ProxyFuncTest, GetProxyFuncReadsTheVariableOnceAndLogsItMasked) {
  ResetForTest();
  class Capture final : public log::Writer {
   public:
    base::Result<void> Write(std::string_view line) override {
      text += line;
      return {};
    }
    std::string text;
  };
  auto capture = std::make_shared<Capture>();
  log::Logger logger;
  logger.SetOutput(capture);
  {
    ScopedEnv proxy("MORVEX_PELLON_PROXY", "http://user:secret@proxy.test:3128");
    ASSERT_TRUE(GetProxyFunc(logger));
  }
  EXPECT_THAT(capture->text,
              HasSubstr("Detected environment variable MORVEX_PELLON_PROXY for proxy "
                        "setting"));
  EXPECT_THAT(capture->text, HasSubstr("user:xxxxx@proxy.test:3128"));
  EXPECT_THAT(capture->text, ::testing::Not(HasSubstr("secret")));
  // Later changes of the variable are not seen.
  EXPECT_TRUE(GetProxyFunc(logger));
  ResetForTest();
  EXPECT_FALSE(GetProxyFunc(logger));
  ResetForTest();
}

class ProxyTransportTest : public ::testing::Test {
 protected:
  log::Logger logger_;
  server::ConnectProxy proxy_;
  void SetUp() override { logger_.SetOutput(std::make_shared<Discard>()); }
};

TEST_F(ProxyTransportTest, HttpsAndHttpGoThroughTheProxyLoopbackGoesDirect) {
  server::FakeServer tls;
  server::FakeServer plain({.tls = false});
  tls.SetReply("GET", "/via", {200, "tls"});
  plain.SetReply("GET", "/via", {200, "plain"});
  // A bare host and port: an http proxy for both kinds of destination.
  HTTPTransport transport(BuildProxyFunc(logger_, proxy_.HostPort()),
                          TLSConfig{PoolOf(tls.CA().CertPem())});

  auto viaTls =
      transport.RoundTrip(Get("https://fake-server.test:" + std::to_string(tls.Port()) + "/via"));
  ASSERT_TRUE(viaTls) << viaTls.error().Message();
  EXPECT_EQ(viaTls->body, "tls");
  auto viaPlain = transport.RoundTrip(
      Get("http://fake-server.test:" + std::to_string(plain.Port()) + "/via?q=1"));
  ASSERT_TRUE(viaPlain) << viaPlain.error().Message();
  EXPECT_EQ(viaPlain->body, "plain");
  auto requests = proxy_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "fake-server.test:" + std::to_string(tls.Port()));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target,
            "http://fake-server.test:" + std::to_string(plain.Port()) + "/via?q=1");
  EXPECT_EQ(plain.Requests().at(0).query, "q=1");

  proxy_.ClearRequests();
  auto direct = transport.RoundTrip(Get(tls.URL("/via")));
  ASSERT_TRUE(direct) << direct.error().Message();
  auto directLocal =
      transport.RoundTrip(Get("https://localhost:" + std::to_string(tls.Port()) + "/via"));
  ASSERT_TRUE(directLocal) << directLocal.error().Message();
  EXPECT_THAT(proxy_.Requests(), IsEmpty());
}

TEST_F(ProxyTransportTest, UserInformationIsSentAsBasicAuthorisation) {
  server::FakeServer tls;
  tls.SetReply("GET", "/via", {200, "ok"});
  HTTPTransport transport(BuildProxyFunc(logger_, "http://user:pass@" + proxy_.HostPort()),
                          TLSConfig{PoolOf(tls.CA().CertPem())});
  auto resp =
      transport.RoundTrip(Get("https://fake-server.test:" + std::to_string(tls.Port()) + "/via"));
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].HeaderValue("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
  // The origin server never sees the proxy's credentials.
  EXPECT_FALSE(tls.Requests().at(0).HasHeader("Proxy-Authorization"));
}

TEST_F(ProxyTransportTest, EnvironmentProxyVariablesAreIgnored) {
  server::FakeServer tls;
  tls.SetReply("GET", "/direct", {200, "ok"});
  ScopedEnv https("https_proxy", "http://" + proxy_.HostPort());
  ScopedEnv all("ALL_PROXY", "http://" + proxy_.HostPort());
  HTTPTransport transport({}, TLSConfig{PoolOf(tls.CA().CertPem())});
  auto resp = transport.RoundTrip(Get(tls.URL("/direct")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_THAT(proxy_.Requests(), IsEmpty());
}

TEST_F(ProxyTransportTest, ARequestsOwnProxyChoiceWinsOverTheTransports) {
  server::FakeServer tls;
  tls.SetReply("GET", "/via", {200, "ok"});
  const std::string url = "https://fake-server.test:" + std::to_string(tls.Port()) + "/via";
  HTTPTransport transport({}, TLSConfig{PoolOf(tls.CA().CertPem())});
  HTTPRequest via = Get(url);
  via.proxy = "http://user:pass@" + proxy_.HostPort();
  auto resp = transport.RoundTrip(via);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(proxy_.Requests().size(), 1u);
  EXPECT_EQ(proxy_.Requests()[0].target, "fake-server.test:" + std::to_string(tls.Port()));
  EXPECT_EQ(proxy_.Requests()[0].HeaderValue("Proxy-Authorization"), "Basic dXNlcjpwYXNz");

  // "" goes direct although the transport's own function names the proxy.
  proxy_.ClearRequests();
  HTTPTransport proxied(BuildProxyFunc(logger_, proxy_.HostPort()),
                        TLSConfig{PoolOf(tls.CA().CertPem())});
  HTTPRequest direct = Get(tls.URL("/via"));
  direct.proxy = "";
  ASSERT_TRUE(proxied.RoundTrip(direct));
  HTTPRequest local = Get("https://localhost:" + std::to_string(tls.Port()) + "/via");
  local.proxy = "";
  ASSERT_TRUE(proxied.RoundTrip(local));
  EXPECT_THAT(proxy_.Requests(), IsEmpty());
}

}  // namespace
}  // namespace morvex::requester
