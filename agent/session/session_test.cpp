#include "agent/session/session.h"

#include <gtest/gtest.h>

#include <future>

#include "agent/session/test_fixture.h"

namespace morvex::session {
namespace {

using namespace std::chrono_literals;

class SessionTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.EnableWebSocket(sessiontest::kPath);
    sessiontest::TrustServer(server_);
    options_.serverHost = [this]() -> base::Result<std::string> { return server_.HostPort(); };
    options_.pluginDelay = 10ms;
    options_.registerTask = [this](const std::shared_ptr<SessionTask>&) { ++registered_; };
  }
  void TearDown() override { requester::ResetForTest(); }

  std::shared_ptr<SessionTask> PortTask(std::string port) {
    SessionTaskInfo info;
    info.SessionId = "sess1";
    info.WebsocketUrl = "wss://never.dialled.invalid/x";
    info.TargetHost = "127.0.0.1";
    info.PortNumber = std::move(port);
    return NewSessionTask(info);
  }

  server::FakeServer server_;
  SessionRunOptions options_;
  int registered_ = 0;
};

TEST_F(SessionTaskTest, APortSessionRunsOverTheSessionSocketUntilStopped) {
  sessiontest::Target target(false, false);
  auto task = PortTask(std::to_string(target.Port()));
  EXPECT_EQ(task->taskId, "sess1");
  auto run = std::async(std::launch::async, [&] { return RunSessionTask(task, options_); });
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Request().path, "/tarsk/session/backend");
  EXPECT_EQ(peer->Request().query, "channelId=sess1");
  peer->Send(sessiontest::Frame(message::kInputStreamData, "ping", "sess1"));
  EXPECT_EQ(sessiontest::Collect(*peer, "PING"), "PING");
  StopSessionTask(*task);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto result = run.get();
  EXPECT_EQ(result.code, "Notified");
  EXPECT_FALSE(result.err);
  EXPECT_EQ(registered_, 1);
  CloseSessionChannel(*task);
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(SessionTaskTest, ChannelFailures) {
  auto task = PortTask("80");
  options_.serverHost = []() -> base::Result<std::string> { return std::string(); };
  auto noHost = RunSessionTask(task, options_);
  EXPECT_EQ(noHost.code, "Init_channel_failed");
  ASSERT_TRUE(noHost.err);
  EXPECT_EQ(noHost.err->Message(), "No available host");
  EXPECT_EQ(registered_, 1);
  EXPECT_FALSE(task->sessionChannel);
  CloseSessionChannel(*task);  // nothing to close

  server_.RefuseWebSockets(true);
  options_.serverHost = [this]() -> base::Result<std::string> { return server_.HostPort(); };
  auto refused = RunSessionTask(PortTask("80"), options_);
  EXPECT_EQ(refused.code, "Open_channel_failed");
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->Message().rfind(
                "NewSessionChannel failed: failed to connect data channel with error: ", 0),
            0u)
      << refused.err->Message();
}

TEST_F(SessionTaskTest, APortTextThatIsNoNumberGivesPortZero) {
  auto result = RunSessionTask(PortTask("80x"), options_);
  EXPECT_EQ(result.code, "Open_port_failed");
  EXPECT_TRUE(result.err);
}

TEST_F(SessionTaskTest, TheSessionLimitEndsTheTaskWithTimeout) {
  sessiontest::Target target(false, false);
  auto task = PortTask(std::to_string(target.Port()));
  options_.sessionLimit = 300ms;
  auto result = RunSessionTask(task, options_);
  EXPECT_EQ(result.code, "Timeout");
  EXPECT_FALSE(result.err);
  // The plug-in was not stopped; the caller's close and the watchdog end it later.
  StopSessionTask(*task);
  CloseSessionChannel(*task);
}

TEST_F(SessionTaskTest, FailureEventsCarryTheRecord) {
  auto task = PortTask("80");
  std::vector<FailureEvent> sent;
  auto capture = [&](const FailureEvent& e) { sent.push_back(e); };
  ReportSessionFailure(*task, {"Ok", std::nullopt}, capture);
  EXPECT_TRUE(sent.empty());
  ReportSessionFailure(*task, {"Open_port_failed", base::Error("refused")}, capture);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].sessionFailed);
  EXPECT_EQ(sent[0].keywords,
            (std::vector<std::string>{"errormsg", "refused", "taskid", "sess1", "sessionid",
                                      "sess1", "code", "Open_port_failed", "wsURL",
                                      "wss://never.dialled.invalid/x"}));
  EXPECT_TRUE(sent[1].sessionFailed);
  EXPECT_EQ(sent[1].keywords[0], "sessionId");
}

}  // namespace
}  // namespace morvex::session
