#include "agent/session/channel/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/session/test_fixture.h"
#include "base/wraptask.h"

namespace morvex::channel {
namespace {

using namespace std::chrono_literals;

using sessiontest::kPath;

using sessiontest::Frame;

// A frame without a creation date.
std::string UndatedFrame(uint32_t type, std::string payload) {
  std::string raw = Frame(type, std::move(payload));
  std::fill(raw.begin() + 40, raw.begin() + 48, '\0');
  return raw;
}

message::Message Parse(const std::string& raw) {
  message::Message m;
  EXPECT_TRUE(m.Deserialize(raw));
  return m;
}

// Frames the plug-in got, for the test to wait on.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<message::Message> frames;

  InputStreamMessageHandler Handler() {
    return [this](const message::Message& m) -> base::Result<void> {
      std::lock_guard lock(mu);
      frames.push_back(m);
      cv.notify_all();
      return {};
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return frames.size() >= n; });
  }
};

using sessiontest::WaitForFirstPing;

class SessionChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessiontest::TrustServer(server_);
    server_.EnableWebSocket(kPath);
  }
  void TearDown() override { requester::ResetForTest(); }

  std::string Url() { return "wss://" + server_.HostPort() + kPath + "?channelId=abc"; }

  std::shared_ptr<SessionChannel> Make(ChannelOptions options = {}) {
    auto ch = SessionChannel::NewSessionChannel(Url(), "abc", received_.Handler(), flag_, options);
    EXPECT_TRUE(ch);
    return *ch;
  }

  server::FakeServer server_;
  Received received_;
  std::shared_ptr<base::ChanneledCancelFlag> flag_ = base::NewChanneledCancelFlag();
};

TEST_F(SessionChannelTest, DeliversValidInputFramesAndNumbersOutput) {
  auto ch = Make();
  EXPECT_FALSE(ch->IsActive());
  ASSERT_TRUE(ch->Open());
  EXPECT_TRUE(ch->IsActive());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Request().query, "channelId=abc");
  EXPECT_FALSE(peer->Request().HeaderValue("User-Agent").empty());

  peer->Send(Frame(message::kInputStreamData, "ls\n"));
  peer->Send(UndatedFrame(message::kInputStreamData, "dropped"));  // no CreatedDate
  peer->Send("short");
  peer->Send(Frame(message::kOutputStreamData, "ignored"));
  peer->Send(Frame(9, "ignored"));
  peer->Send(Frame(message::kSetSize, ""));  // keep-alive
  peer->Send(Frame(message::kStatus, std::string("\x07\x01", 2)));
  ASSERT_TRUE(received_.WaitFor(3));
  {
    std::lock_guard lock(received_.mu);
    ASSERT_EQ(received_.frames.size(), 3u);
    EXPECT_EQ(received_.frames[0].Payload, "ls\n");
    EXPECT_EQ(received_.frames[1].MessageType, message::kSetSize);
    EXPECT_EQ(received_.frames[2].MessageType, message::kStatus);
  }

  ASSERT_TRUE(ch->SendStreamDataMessage("one"));
  ASSERT_TRUE(ch->SendStreamDataMessage(""));  // consumes no number
  ASSERT_TRUE(ch->SendStreamDataMessage("two"));
  for (int64_t seq = 0; seq < 2; ++seq) {
    auto raw = peer->Receive();
    ASSERT_TRUE(raw);
    auto m = Parse(*raw);
    EXPECT_EQ(m.MessageType, message::kOutputStreamData);
    EXPECT_EQ(m.SchemaVersion, "1.01");
    EXPECT_EQ(m.SessionId, "abc");
    EXPECT_EQ(m.SequenceNumber, seq);
    EXPECT_NE(m.CreatedDate, 0u);
    EXPECT_EQ(m.Payload, seq == 0 ? "one" : "two");
  }
  for (int i = 0; i < 500 && peer->PingsReceived() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(peer->PingsReceived(), 1u);

  ASSERT_TRUE(ch->Close());
  EXPECT_TRUE(ch->Close());  // already closed
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_FALSE(ch->IsActive());
  // Output after the close is dropped, its number used up.
  ASSERT_TRUE(ch->SendStreamDataMessage("lost"));
  EXPECT_EQ(ch->NextSequenceNumber(), 3);
  EXPECT_EQ(ch->SendMessage("x", true).error().Message(),
            "Can't send message: Connection is closed.");
}

TEST_F(SessionChannelTest, ReconnectsAfterADroppedConnectionAndKeepsNumbering) {
  auto ch = Make();
  ASSERT_TRUE(ch->Open());
  auto first = server_.WaitWebSocket();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ch->SendStreamDataMessage("before"));
  ASSERT_TRUE(first->Receive());
  WaitForFirstPing(*first);
  first->Drop();
  auto second = server_.WaitWebSocket();
  ASSERT_TRUE(second);
  for (int i = 0; i < 1000 && !ch->IsActive(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ch->SendStreamDataMessage("after"));
  auto raw = second->Receive();
  ASSERT_TRUE(raw);
  EXPECT_EQ(Parse(*raw).SequenceNumber, 1);
  second->Send(Frame(message::kInputStreamData, "x"));
  EXPECT_TRUE(received_.WaitFor(1));
  EXPECT_EQ(flag_->GetState(), base::State::kNotSet);
  ch->Close();
}

TEST_F(SessionChannelTest, ARefusingServerCancelsTheSessionAfterTheRetries) {
  auto ch = Make();
  ASSERT_TRUE(ch->Open());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  server_.RefuseWebSockets(true);
  WaitForFirstPing(*peer);
  auto start = std::chrono::steady_clock::now();
  peer->Drop();
  base::State state;
  ASSERT_TRUE(flag_->WaitFor(60s, &state));
  EXPECT_EQ(state, base::State::kCanceled);
  // Eleven dials with 13.1 s of pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 13s);
  EXPECT_EQ(server_.RequestsTo(kPath).size(), 12u);
  EXPECT_FALSE(ch->IsActive());
}

TEST_F(SessionChannelTest, TheIdleWatchdogCancelsWithoutInput) {
  ChannelOptions options;
  options.watchdogTick = 5ms;
  // 2 s without input: far more than the 20 ms between inputs below, even on a loaded
  // machine under the sanitizers.
  options.idleTicks = 400;
  auto ch = Make(options);
  ASSERT_TRUE(ch->Open());
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  // Input keeps the session alive...
  for (int i = 0; i < 20; ++i) {
    peer->Send(Frame(message::kInputStreamData, ""));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(flag_->GetState(), base::State::kNotSet);
  // ...its absence ends it.
  base::State state;
  ASSERT_TRUE(flag_->WaitFor(30s, &state));
  EXPECT_EQ(state, base::State::kCanceled);
  ch->Close();
}

// No thread to be had: the channel is not made (its idle watchdog), does not open (its
// reader and pinger; a socket that reached the server is closed again), and a pump never
// runs; each is an error, never a hang.
TEST_F(SessionChannelTest, ThreadsThatCannotStartAreErrors) {
  struct Case {
    const char* step;
    std::function<base::Result<void>()> run;
    const char* message;
  };
  const Case cases[] = {
      {"new channel",
       [this]() -> base::Result<void> {
         auto ch = SessionChannel::NewSessionChannel(Url(), "abc", received_.Handler(), flag_, {});
         if (!ch) return base::Fail(ch.error());
         return {};
       },
       "start the idle watchdog: cannot start a task: "},
      {"open",
       [this]() -> base::Result<void> {
         base::FailTaskStartsForTest(false);
         auto ch = Make();
         base::FailTaskStartsForTest(true);
         auto opened = ch->Open();
         EXPECT_FALSE(ch->IsActive());
         return opened;
       },
       "failed to connect data channel with error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    server_.ClearRequests();
    base::FailTaskStartsForTest(true);
    auto result = c.run();
    base::FailTaskStartsForTest(false);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Message(), ::testing::StartsWith(c.message));
    EXPECT_THAT(result.error().Message(), ::testing::HasSubstr("cannot start a task: "));
    if (!server_.RequestsTo(kPath).empty()) {
      auto peer = server_.WaitWebSocket();
      ASSERT_TRUE(peer);
      EXPECT_TRUE(peer->WaitClosed());
    }
  }

  bool pumped = false;
  base::FailTaskStartsForTest(true);
  PumpOutcome outcome = RunUntilCanceled(
      [&] {
        pumped = true;
        return std::string(kResultOk);
      },
      flag_, log::GetLogger().WithFields({}));
  base::FailTaskStartsForTest(false);
  EXPECT_EQ(outcome.code, kResultUnknownError);
  EXPECT_FALSE(outcome.canceled);
  EXPECT_FALSE(pumped);
}

}  // namespace
}  // namespace morvex::channel
