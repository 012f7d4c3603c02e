// Test support: a session channel opened against the fake server's session web socket,
// with helpers to send input frames and collect output.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "agent/session/channel/channel.h"
#include "agent/session/message/message.h"
#include "common/requester/requester.h"
#include "testing/server/fake_server.h"

namespace morvex::sessiontest {

inline constexpr char kPath[] = "/tarsk/session/backend";

class TestCAProvider final : public requester::CACertificateProvider {
 public:
  explicit TestCAProvider(std::string pem) : pem_(std::move(pem)) {}
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override { return pem_; }
  std::string Name() override { return "test"; }

 private:
  std::string pem_;
};

// Trusts the server's CA for the rest of the process (until requester::ResetForTest).
inline void TrustServer(const server::FakeServer& server) {
  requester::ResetForTest();
  requester::SetRootCAProviders({std::make_shared<TestCAProvider>(server.CA().CertPem())});
}

inline std::string Frame(uint32_t type, std::string payload, std::string id = "abc") {
  message::Message m;
  m.MessageType = type;
  m.SchemaVersion = message::kSchemaVersion;
  m.SessionId = std::move(id);
  m.CreatedDate = 1700000000000;
  m.Payload = std::move(payload);
  return *m.Serialize();
}

inline std::string FlowLimitFrame(uint32_t limit) {
  std::string p(1, '\x07');
  for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((limit >> shift) & 0xff);
  return Frame(message::kStatus, p);
}

// Output payloads of the peer, joined, until the text holds want or a frame takes over 30 s.
inline std::string Collect(server::WebSocketPeer& peer, const std::string& want) {
  std::string out;
  while (out.find(want) == std::string::npos) {
    auto raw = peer.Receive(std::chrono::seconds(30));
    if (!raw) break;
    message::Message m;
    if (m.Deserialize(*raw)) out += m.Payload;
  }
  return out;
}

// A ping that fails closes the channel without a reconnect: tests that drop the
// connection to see a reconnect wait until the first ping is through.
inline void WaitForFirstPing(server::WebSocketPeer& peer) {
  for (int i = 0; i < 1000 && peer.PingsReceived() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A loopback TCP target. Echo: answers what it reads, upper-cased. CloseAfterAnswer: the
// same, then closes the connection; the answer and the close leave together, as from a
// server that answers and hangs up. Stream: sends bytes without end and reads nothing.
class Target {
 public:
  enum Mode { kEcho, kCloseAfterAnswer, kStream };

  Target(bool v6, bool closeAfterAnswer)
      : Target(v6, closeAfterAnswer ? kCloseAfterAnswer : kEcho) {}
  Target(bool v6, Mode mode) : mode_(mode) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Target() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted_;
      std::thread([mode = mode_, c] {
        char buf[4096];
        if (mode == kStream) {
          std::fill(std::begin(buf), std::end(buf), 'z');
          while (send(c, buf, sizeof buf, MSG_NOSIGNAL) > 0) {
          }
          close(c);
          return;
        }
        if (mode == kCloseAfterAnswer) {
          int on = 1;
          setsockopt(c, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        }
        ssize_t n;
        while ((n = read(c, buf, sizeof buf)) > 0) {
          for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(toupper(buf[i]));
          (void)!send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          if (mode == kCloseAfterAnswer) break;
        }
        close(c);
      }).detach();
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// The pseudo-terminal masters this process holds open.
inline size_t OpenTerminals() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char link[256];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
      if (len > 0 &&
          std::string_view(link, static_cast<size_t>(len)).find("ptmx") != std::string_view::npos) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

// Waits until done() holds; false at the deadline.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.EnableWebSocket(kPath);
    TrustServer(server_);
  }
  void TearDown() override {
    if (channel_) channel_->Close();
    requester::ResetForTest();
  }

  std::string Url() const { return "wss://" + server_.HostPort() + kPath + "?channelId=abc"; }

  // Opens the channel with the handler and waits for the server's side.
  void Open(channel::InputStreamMessageHandler handler, channel::ChannelOptions options = {}) {
    auto ch = channel::SessionChannel::NewSessionChannel(Url(), "abc", std::move(handler), flag_,
                                                         options);
    ASSERT_TRUE(ch);
    channel_ = *ch;
    ASSERT_TRUE(channel_->Open());
    peer_ = server_.WaitWebSocket();
    ASSERT_TRUE(peer_);
  }

  void Input(const std::string& bytes) { peer_->Send(Frame(message::kInputStreamData, bytes)); }

  // Output payloads, joined, until the text holds want or the deadline passes.
  std::string OutputUntil(const std::string& want,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto raw = peer_->Receive(left);
      if (!raw) break;
      message::Message m;
      if (!m.Deserialize(*raw)) continue;
      output_ += m.Payload;
    }
    return output_;
  }

  server::FakeServer server_;
  std::shared_ptr<base::ChanneledCancelFlag> flag_ = base::NewChanneledCancelFlag();
  std::shared_ptr<channel::SessionChannel> channel_;
  std::shared_ptr<server::WebSocketPeer> peer_;
  std::string output_;
};

}  // namespace morvex::sessiontest
