#include "agent/taskengine/session.h"

#include <gtest/gtest.h>

#include "agent/taskengine/test_support.h"

namespace morvex::taskengine {
namespace {

constexpr char kStatusPath[] = "/tarsk/api/v1/session/status";

class SessionTest : public testsupport::ServerTest {
 protected:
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
  static models::SessionTaskInfo Record(const std::string& id) {
    models::SessionTaskInfo info;
    info.SessionId = id;
    info.WebsocketUrl = "wss://never.dialled";
    return info;
  }
};

TEST_F(SessionTest, SessionsOfOneFetchEndOneAfterAnotherAndLeaveNoEntry) {
  DoSessionTask({Record("s-1"), Record("s 2&x")});
  auto queries = StatusQueries(2);
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0], "channelId=s-1&status=Failed&errorcode=Init_channel_failed");
  EXPECT_EQ(queries[1], "channelId=s+2%26x&status=Failed&errorcode=Init_channel_failed");
  EXPECT_TRUE(WaitFor([] { return !GetSessionFactory().IsAnyTaskRunning(); }));
  // The channel URL is built from the server host, never from the record's URL.
  EXPECT_NE(writer_->Text().find("url: wss://" + server_.HostPort() +
                                 "/tarsk/session/backend?channelId=s-1"),
            std::string::npos);
  DoSessionTask({});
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
