// The real agent's notification web socket end to end (testing/agentrun): opened at
// start-up, it answers the server's kicks and fetches. Needs root; skips itself elsewhere.
#include <signal.h>

#include "testing/agentrun/agentrun.h"

namespace morvex::channel {
namespace {

using namespace std::chrono_literals;

class NotifyE2ETest : public agentrun::AgentTest {};

TEST_F(NotifyE2ETest, TheAgentOpensTheSocketAnswersAKickAndFetches) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log();
  auto peer = server_->WaitWebSocket();
  ASSERT_TRUE(peer) << Log();
  EXPECT_EQ(peer->Request().path, "/tarsk/notify_server");
  EXPECT_NE(peer->Request().HeaderValue("User-Agent"), "");
  EXPECT_TRUE(WaitForLog("Start websocket channel ok! url:wss://" + server_->HostPort() +
                         "/tarsk/notify_server"))
      << Log();

  peer->Send("kick_vm task run t-kick", /*binary=*/false);
  auto reply = peer->ReceiveMessage();
  ASSERT_TRUE(reply) << Log();
  EXPECT_EQ(reply->data, "accept:kick_vm task run t-kick");
  EXPECT_FALSE(reply->binary);
  EXPECT_TRUE(agentrun::WaitUntil([&] {
    for (const auto& r : server_->RequestsTo("/tarsk/api/v1/task/list")) {
      if (r.query.rfind("reason=kickoff&taskId=t-kick&", 0) == 0) return true;
    }
    return false;
  })) << Log();
  EXPECT_TRUE(agentrun::WaitUntil([&] { return peer->PingsReceived() >= 1; }));
  EXPECT_NE(Log().find("wsk recv: kick_vm task run t-kick"), std::string::npos);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace morvex::channel
