// The key store in the real agent (testing/agentrun): the clearing timer starts and the
// crypt service answers on the central socket of the agent's own TMPDIR. Needs root; skips
// itself elsewhere.
#include <grpcpp/grpcpp.h>

#include "common/log/log.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/protos/agrpc.grpc.pb.h"
#include "testing/agentrun/agentrun.h"

namespace morvex::cryptdata {
namespace {

using namespace std::chrono_literals;

class CryptServiceE2ETest : public agentrun::AgentTest {};

TEST_F(CryptServiceE2ETest, AgentStartsTheTimerAndAnswersCheckKey) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("Timer for clearing expired keypairs and params started")) << Log();
  const std::string central = (root_ / "tmp" / "morvex_pellon_service.sock").string();
  auto channel = messagebus::client::ConnectWithTimeout(log::GetLogger(), "unix", central, 30s);
  ASSERT_TRUE(channel) << channel.error().Message() << Log();
  auto stub = ::protos::PellonAgent::NewStub(*channel);

  ::protos::CheckKeyReq req;
  req.set_keypairid("no-such-key");
  ::protos::CheckKeyResp resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  ASSERT_TRUE(stub->CheckKey(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status().statuscode(), 111);
  EXPECT_EQ(resp.status().errmessage(), "Key id not exist");
  ASSERT_TRUE(WaitForLog("CheckKey keyId[no-such-key] statusCode[111] errMsg[Key id not exist]"))
      << Log();
}

}  // namespace
}  // namespace morvex::cryptdata
