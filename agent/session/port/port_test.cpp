#include "agent/session/port/port.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/session/test_fixture.h"

namespace morvex::port {
namespace {

using namespace std::chrono_literals;

class PortPluginTest : public sessiontest::SessionFixture {
 protected:
  // Opens the channel for the plug-in and runs Execute on a thread of its own.
  std::future<channel::ExecuteResult> Start(const std::shared_ptr<PortPlugin>& plugin) {
    std::weak_ptr<PortPlugin> weak = plugin;
    Open([weak](const message::Message& m) -> base::Result<void> {
      if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
      return {};
    });
    return std::async(std::launch::async,
                      [this, plugin] { return plugin->Execute(channel_, flag_); });
  }
};

TEST_F(PortPluginTest, ForwardsOverIPv4AndIPv6UntilStopped) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    sessiontest::Target target(v6, false);
    auto plugin = PortPlugin::NewPortPlugin("abc", v6 ? "::1" : "127.0.0.1", target.Port(), 0);
    EXPECT_EQ(plugin->TargetAddress(),
              (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(target.Port()));
    auto run = Start(plugin);
    Input("hello");
    EXPECT_EQ(OutputUntil("HELLO"), "HELLO");
    Input(" again");
    EXPECT_EQ(OutputUntil("AGAIN"), "HELLO AGAIN");
    flag_->Set(base::State::kCompleted);
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    auto result = run.get();
    EXPECT_EQ(result.code, "Notified");
    EXPECT_FALSE(result.err);
    // Fresh state for the next round.
    channel_->Close();
    channel_.reset();
    output_.clear();
    flag_ = base::NewChanneledCancelFlag();
  }
}

// Each request goes out the moment the answer before it arrived, while the pump may still
// be pausing after that answer and has not yet seen the target's close.
TEST_F(PortPluginTest, ATargetThatClosesAfterEachAnswerServesEveryRequest) {
  sessiontest::Target target(false, sessiontest::Target::kCloseAfterAnswer);
  auto plugin = PortPlugin::NewPortPlugin("abc", "", target.Port(), 0);  // localhost
  EXPECT_EQ(plugin->TargetAddress(), "localhost:" + std::to_string(target.Port()));
  auto run = Start(plugin);
  std::string want;
  int answered = 0;
  for (const char* request : {"one", "two", "three", "four", "five", "six"}) {
    Input(request);
    std::string answer(request);
    for (auto& c : answer) c = static_cast<char>(toupper(c));
    want += answer;
    if (OutputUntil(want, 10s) == want) ++answered;
  }
  EXPECT_EQ(answered, 6) << output_;
  EXPECT_EQ(target.Accepted(), 6);
  flag_->Set(base::State::kCanceled);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().code, "Timeout");
}

// The server drops the session's socket while output flows: the channel reconnects and
// the output goes on over the new socket.
TEST_F(PortPluginTest, ABusySessionGoesOnOverTheReconnectedChannel) {
  sessiontest::Target target(false, sessiontest::Target::kStream);
  // No pause between frames: the pump reads on while the channel reconnects.
  auto plugin = PortPlugin::NewPortPlugin("abc", "127.0.0.1", target.Port(), 32768000);
  auto run = Start(plugin);
  ASSERT_TRUE(peer_->Receive());
  sessiontest::WaitForFirstPing(*peer_);
  peer_->Drop();
  auto second = server_.WaitWebSocket();
  ASSERT_TRUE(second);
  for (int i = 0; i < 3; ++i) {
    auto raw = second->Receive();
    ASSERT_TRUE(raw) << "frame " << i;
    message::Message m;
    ASSERT_TRUE(m.Deserialize(*raw));
    EXPECT_EQ(m.Payload.find_first_not_of('z'), std::string::npos);
  }
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  flag_->Set(base::State::kCompleted);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().code, "Notified");
  EXPECT_EQ(target.Accepted(), 1);
}

// A flow limit of 1 bit/s pauses the pump for hours after each frame; a stop still ends
// it at once. The pump's thread holds the plug-in while it runs.
TEST_F(PortPluginTest, AStopEndsAPumpPausedByAFlowLimit) {
  sessiontest::Target target(false, false);
  auto plugin = PortPlugin::NewPortPlugin("abc", "127.0.0.1", target.Port(), 0);
  std::weak_ptr<PortPlugin> held = plugin;
  auto run = Start(plugin);
  peer_->Send(sessiontest::FlowLimitFrame(1));
  Input("x");
  EXPECT_EQ(OutputUntil("X"), "X");
  EXPECT_EQ(plugin->SendInterval(), 16384000);
  flag_->Set(base::State::kCompleted);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().code, "Notified");
  plugin.reset();
  EXPECT_TRUE(sessiontest::Eventually([&] { return held.expired(); }, 10s));
}

TEST_F(PortPluginTest, AFailedFirstDialEndsTheSession) {
  int port;
  {
    sessiontest::Target gone(false, false);
    port = gone.Port();
  }
  auto plugin = PortPlugin::NewPortPlugin("abc", "127.0.0.1", port, 0);
  auto run = Start(plugin);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto result = run.get();
  EXPECT_EQ(result.code, "Open_port_failed");
  ASSERT_TRUE(result.err);
}

TEST_F(PortPluginTest, InputBeforeTheDialIsHeldUntilItSucceeds) {
  sessiontest::Target target(false, false);
  auto plugin = PortPlugin::NewPortPlugin("abc", "127.0.0.1", target.Port(), 0);
  std::weak_ptr<PortPlugin> weak = plugin;
  Open([weak](const message::Message& m) -> base::Result<void> {
    if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
    return {};
  });
  Input("early");
  std::this_thread::sleep_for(300ms);
  auto run = std::async(std::launch::async, [&] { return plugin->Execute(channel_, flag_); });
  EXPECT_EQ(OutputUntil("EARLY"), "EARLY");
  flag_->Set(base::State::kCompleted);
  EXPECT_EQ(run.get().code, "Notified");
}

TEST_F(PortPluginTest, TheFlowLimitSetsThePause) {
  struct Case {
    int32_t limit;
    int64_t ms;
  } cases[] = {{0, 83},       {204800, 83},  {409600, 40}, {16384, 1000},
               {16384000, 1}, {32768000, 0}, {-5, 83},     {100, 163840}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortPlugin::NewPortPlugin("abc", "", 1, c.limit)->SendInterval(), c.ms) << c.limit;
  }
  auto plugin = PortPlugin::NewPortPlugin("abc", "", 1, 0);
  sessiontest::Target target(false, false);
  auto p2 = PortPlugin::NewPortPlugin("abc", "127.0.0.1", target.Port(), 0);
  auto run = Start(p2);
  peer_->Send(sessiontest::FlowLimitFrame(409600));
  peer_->Send(sessiontest::Frame(message::kSetSize, R"({"cols":80,"rows":24})"));
  Input("x");
  OutputUntil("X");
  EXPECT_EQ(p2->SendInterval(), 40);
  flag_->Set(base::State::kCompleted);
  run.get();
}

}  // namespace
}  // namespace morvex::port
