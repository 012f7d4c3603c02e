// Test support: a session channel opened against the fake server's session web socket,
// with helpers to send input frames and collect output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
