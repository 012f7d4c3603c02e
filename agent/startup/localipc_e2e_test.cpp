// The agent's local IPC server end to end (testing/agentrun): the real morvex-service serves
// the commander service on the central socket of its own TMPDIR. Needs root; skips itself
// elsewhere.
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <fstream>

#include "common/log/log.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/protos/commander.grpc.pb.h"
#include "testing/agentrun/agentrun.h"

namespace morvex::startup {
namespace {

using namespace std::chrono_literals;

class LocalIpcE2ETest : public agentrun::AgentTest {};

TEST_F(LocalIpcE2ETest, ServesTheCentralSocketToItsOwnUserOnly) {
  // A leftover of an earlier run is replaced.
  const std::string central = (root_ / "tmp" / "morvex_pellon_service.sock").string();
  std::ofstream(central) << "left over";
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log();
  ASSERT_TRUE(agentrun::WaitUntil([&] {
    struct stat st {};
    return ::lstat(central.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  })) << Log();
  struct stat st {};
  ASSERT_EQ(::lstat(central.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_NE(Log().find("Start ipc service on socket unix://" + central), std::string::npos);

  // The commander service answers; no commander is waiting for a handshake.
  auto channel = messagebus::client::ConnectWithTimeout(log::GetLogger(), "unix", central, 10s);
  ASSERT_TRUE(channel) << channel.error().Message();
  auto stub = ::commander::PellonAgent::NewStub(*channel);
  ::commander::RegisterCommanderReq req;
  req.set_pluginname("some-commander");
  req.set_handshaketoken("t");
  req.set_endpoint("unix:///nowhere.sock");
  ::commander::RegisterCommanderResp resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ASSERT_TRUE(stub->RegisterCommander(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status().statuscode(), 1);
  EXPECT_EQ(resp.status().errmessage(), "Unknown commander: commander's handshake not found");
}

}  // namespace
}  // namespace morvex::startup
