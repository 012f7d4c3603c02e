#include "common/websocket/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testing/server/fake_server.h"

namespace morvex::websocket {
namespace {

using namespace std::chrono_literals;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.EnableWebSocket("/ws"); }

  DialOptions Options(std::string path = "/ws?channelId=abc") {
    DialOptions o;
    o.url = "wss://" + server_.HostPort() + path;
    auto roots = std::make_shared<requester::CertPool>();
    roots->AppendCertsFromPEM(server_.CA().CertPem());
    o.roots = roots;
    o.headers = {{"User-Agent", "morvex-test/1"}, {"X-Extra", "yes"}};
    return o;
  }

  server::FakeServer server_;
};

TEST_F(WebSocketTest, ExchangesMessagesBothWaysWithTheHeaders) {
  auto conn = Connection::Dial(Options());
  ASSERT_TRUE(conn) << conn.error().Message();
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Request().path, "/ws");
  EXPECT_EQ(peer->Request().query, "channelId=abc");
  EXPECT_EQ(peer->Request().HeaderValue("User-Agent"), "morvex-test/1");
  EXPECT_EQ(peer->Request().HeaderValue("X-Extra"), "yes");
  EXPECT_FALSE(peer->Request().HasHeader("Sec-WebSocket-Extensions"));

  const std::string binary("\x00\x01\xff payload", 11);
  ASSERT_TRUE((*conn)->Write(binary));
  EXPECT_EQ(peer->Receive(), binary);
  peer->Send("from server", false);
  auto msg = (*conn)->Read();
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->binary);
  EXPECT_EQ(msg->data, "from server");

  ASSERT_TRUE((*conn)->Ping("keepalive"));
  for (int i = 0; i < 200 && peer->PingsReceived() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer->PingsReceived(), 1u);
}

TEST_F(WebSocketTest, ConcurrentWritersEachMessageArrivesWhole) {
  auto conn = Connection::Dial(Options());
  ASSERT_TRUE(conn);
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE((*conn)->Write(std::string(3000, static_cast<char>('a' + t))));
        if (i % 10 == 0) {
          ASSERT_TRUE((*conn)->Ping("p"));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto got = peer->Receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3000u);
    EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
  }
}

TEST_F(WebSocketTest, CloseEndsABlockedReadAndTheServerSeesTheConnectionGo) {
  auto conn = Connection::Dial(Options());
  ASSERT_TRUE(conn);
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  std::thread reader([&] { EXPECT_FALSE((*conn)->Read()); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*conn)->Close());
  reader.join();
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE((*conn)->Close());  // twice is harmless
  EXPECT_FALSE((*conn)->Write("x"));
}

TEST_F(WebSocketTest, ADroppedConnectionFailsTheRead) {
  auto conn = Connection::Dial(Options());
  ASSERT_TRUE(conn);
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  peer->Drop();
  EXPECT_FALSE((*conn)->Read());
}

TEST_F(WebSocketTest, DialFailures) {
  server_.RefuseWebSockets(true);
  auto refused = Connection::Dial(Options());
  ASSERT_FALSE(refused);
  auto* status = refused.error().As<HandshakeStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->StatusLine(), "403 Forbidden");
  EXPECT_FALSE(requester::IsCertificateVerificationError(refused.error()));

  // An unknown authority, and a certificate for another name.
  DialOptions o = Options();
  o.roots = std::make_shared<requester::CertPool>();
  auto untrusted = Connection::Dial(o);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(requester::IsCertificateVerificationError(untrusted.error()))
      << untrusted.error().Message();
  server::ConnectProxy proxy;
  o = Options();
  o.url = "wss://other.test:" + std::to_string(server_.Port()) + "/ws";
  o.proxy = [&](std::string_view) -> std::optional<std::string> {
    return "http://" + proxy.HostPort();
  };
  auto misnamed = Connection::Dial(o);
  ASSERT_FALSE(misnamed);
  EXPECT_TRUE(requester::IsCertificateVerificationError(misnamed.error()))
      << misnamed.error().Message();
  o = Options();
  o.url = "ws://" + server_.HostPort() + "/ws";
  EXPECT_FALSE(Connection::Dial(o));
}

TEST_F(WebSocketTest, TheHandshakeLimitHoldsAgainstASilentPeer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  DialOptions o = Options();
  o.url = "wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws";
  o.handshakeTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connection::Dial(o));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  close(fd);
}

TEST_F(WebSocketTest, ThroughAnHttpProxy) {
  server::ConnectProxy proxy;
  DialOptions o = Options();
  o.url = "wss://localhost:" + std::to_string(server_.Port()) + "/ws";
  std::string asked;
  o.proxy = [&](std::string_view url) -> std::optional<std::string> {
    asked = std::string(url);
    return "http://user:pw@" + proxy.HostPort();
  };
  auto conn = Connection::Dial(o);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(asked, "https://localhost:" + std::to_string(server_.Port()) + "/ws");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy.Requests()[0].target, "localhost:" + std::to_string(server_.Port()));
  EXPECT_EQ(proxy.Requests()[0].HeaderValue("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*conn)->Write("via proxy"));
  EXPECT_EQ(peer->Receive(), "via proxy");
}

}  // namespace
}  // namespace morvex::websocket
