#include "agent/taskengine/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/session/test_fixture.h"
#include "agent/taskengine/test_support.h"
#include "base/wraptask.h"

namespace morvex::taskengine {
namespace {

constexpr char kStatusPath[] = "/tarsk/api/v1/session/status";

class SessionTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server_.EnableWebSocket(sessiontest::kPath);
  }
  void TearDown() override {
    SetSessionRunOptionsForTest(std::nullopt);
    ServerTest::TearDown();
  }
  std::vector<std::string> StatusQueries(size_t count) {
    EXPECT_TRUE(WaitFor([&] { return server_.RequestsTo(kStatusPath).size() >= count; }));
    std::vector<std::string> queries;
    for (const auto& r : server_.RequestsTo(kStatusPath)) queries.push_back(r.query);
    return queries;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // A port-forwarding record to the loopback target's port.
  static models::SessionTaskInfo Record(const std::string& id, const std::string& port = "80x") {
    models::SessionTaskInfo info;
    info.SessionId = id;
    info.WebsocketUrl = "wss://never.dialled";
    info.TargetHost = "127.0.0.1";
    info.PortNumber = port;
    return info;
  }
};

TEST_F(SessionTest, SessionsOfOneFetchRunOneAfterAnotherAndAStopThroughTheRegistryEndsOne) {
  sessiontest::Target target(false, false);
  DoSessionTask({Record("s-1", std::to_string(target.Port())), Record("s 2&x")});
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  // The channel URL is built from the server host, never from the record's URL.
  EXPECT_EQ(peer->Request().path, "/tarsk/session/backend");
  EXPECT_EQ(peer->Request().query, "channelId=s-1");
  peer->Send(sessiontest::Frame(message::kInputStreamData, "ping", "s-1"));
  EXPECT_EQ(sessiontest::Collect(*peer, "PING"), "PING");
  EXPECT_EQ(target.Accepted(), 1);

  auto [running, found] = GetSessionFactory().GetTask("s-1");
  ASSERT_TRUE(found);
  running->StopTask();
  auto queries = StatusQueries(1);
  ASSERT_GE(queries.size(), 1u);
  EXPECT_EQ(queries[0], "channelId=s-1&status=Success&errorcode=Notified");
  EXPECT_TRUE(peer->WaitClosed());

  // The second session starts only now; its port is no number, so the dial fails.
  auto second = server_.WaitWebSocket();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Request().query, "channelId=s+2%26x");
  queries = StatusQueries(2);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1], "channelId=s+2%26x&status=Failed&errorcode=Open_port_failed");
  EXPECT_TRUE(second->WaitClosed());
  EXPECT_TRUE(WaitFor([] { return !GetSessionFactory().IsAnyTaskRunning(); }));
  EXPECT_NE(writer_->Text().find("url: wss://" + server_.HostPort() +
                                 "/tarsk/session/backend?channelId=s-1"),
            std::string::npos);
  DoSessionTask({});
}

TEST_F(SessionTest, SessionsThatCannotGetAThreadAreReportedAsFailed) {
  base::FailTaskStartsForTest(true);
  DoSessionTask({Record("s-a"), Record("s-b")});
  base::FailTaskStartsForTest(false);
  auto queries = StatusQueries(2);
  EXPECT_EQ(queries,
            (std::vector<std::string>{"channelId=s-a&status=Failed&errorcode=Unknown_error",
                                      "channelId=s-b&status=Failed&errorcode=Unknown_error"}));
  EXPECT_FALSE(GetSessionFactory().IsAnyTaskRunning());
}

TEST_F(SessionTest, AShellSessionOfAnExistingUserEndsOkWhenItsShellExits) {
  if (geteuid() != 0) GTEST_SKIP() << "runs a shell as root";
  auto record = Record("s-shell", "");
  record.Username = "root";
  record.CmdContent = "sh";
  DoSessionTask({record});
  auto peer = server_.WaitWebSocket();
  ASSERT_TRUE(peer);
  // Input before the terminal runs is dropped: wait for the prompt.
  sessiontest::Collect(*peer, "# ");
  peer->Send(sessiontest::Frame(message::kInputStreamData, "echo ok-$((40+2))\n", "s-shell"));
  EXPECT_NE(sessiontest::Collect(*peer, "ok-42").find("ok-42"), std::string::npos);
  peer->Send(sessiontest::Frame(message::kInputStreamData, "exit\n", "s-shell"));
  auto queries = StatusQueries(1);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], "channelId=s-shell&status=Success&errorcode=Ok");
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(WaitFor([] { return !GetSessionFactory().IsAnyTaskRunning(); }));
}

TEST_F(SessionTest, WithoutAServerHostTheSessionFailsAndRaisesItsEventsOnce) {
  session::SessionRunOptions options;
  options.serverHost = []() -> base::Result<std::string> { return std::string(); };
  SetSessionRunOptionsForTest(options);
  auto task = std::make_shared<SessionTask>(Record("s-nohost", "80"));
  auto result = task->RunTask("s-nohost");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "No available host");
  auto queries = StatusQueries(1);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], "channelId=s-nohost&status=Failed&errorcode=Init_channel_failed");
  EXPECT_FALSE(GetSessionFactory().ContainsTask("s-nohost"));
  // The task-failed and the session-failed event, each once.
  WaitForQuietMetrics();
  size_t events = 0;
  for (const auto& r : server_.RequestsTo("/tarsk/api/metrics")) {
    for (size_t at = r.body.find("No available host"); at != std::string::npos;
         at = r.body.find("No available host", at + 1)) {
      ++events;
    }
  }
  EXPECT_EQ(events, 2u);
}

TEST_F(SessionTest, ADuplicateIdIsRefusedAndTheRunningOneStays) {
  auto running = std::make_shared<SessionTask>(Record("s-dup"));
  GetSessionFactory().AddSessionTask(running);
  DoSessionTask({Record("s-dup")});
  auto queries = StatusQueries(1);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], "channelId=s-dup&status=Failed&errorcode=Session_id_duplicate");
  auto [found, ok] = GetSessionFactory().GetTask("s-dup");
  EXPECT_TRUE(ok);
  EXPECT_EQ(found, running);
  // Without a plug-in a stop only logs.
  found->StopTask();
  EXPECT_NE(writer_->Text().find("sesison plugin is invalid"), std::string::npos);
  GetSessionFactory().RemoveTask("s-dup");
  EXPECT_FALSE(GetSessionFactory().ContainsTask("s-dup"));
  EXPECT_FALSE(GetSessionFactory().IsAnyTaskRunning());
}

TEST_F(SessionTest, ReportedStatusFollowsTheCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"Ok", "Success"},           {"Notified", "Success"},
      {"Timeout", "Success"},      {"Open_pty_failed", "Failed"},
      {"Unknown_error", "Failed"}, {"Open_channel_failed", "Failed"},
  };
  for (const auto& [code, status] : cases) {
    server_.ClearRequests();
    ReportSessionResult("c-1", code);
    auto requests = server_.RequestsTo(kStatusPath);
    ASSERT_EQ(requests.size(), 1u) << code;
    EXPECT_EQ(requests[0].query,
              std::string("channelId=c-1&status=") + status + "&errorcode=" + code);
    EXPECT_EQ(requests[0].body, "");
  }
  // One try only: a failing server gets one request.
  server_.ClearRequests();
  server_.SetReply("POST", kStatusPath, server::Reply(503, "busy"));
  ReportSessionResult("c-2", "Ok");
  EXPECT_EQ(server_.RequestsTo(kStatusPath).size(), 1u);
  EXPECT_NE(writer_->Text().find("HttpPost url https://"), std::string::npos);
}

}  // namespace
}  // namespace morvex::taskengine
