// A command task with a parameter-store placeholder end to end: the real morvex-service
// fetches a shell task whose script reads "{{jyv:a}}", reads the value from a second fake
// server standing in for the orchestration service (signed with the instance role from the
// fake metadata service) and reports the script's output. Needs root; skips itself elsewhere.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "base/base64.h"
#include "testing/agentrun/agentrun.h"

namespace morvex::parameterstore {
namespace {

constexpr char kFinishPath[] = "/tarsk/api/v1/task/finish";
constexpr char kRolePath[] = "/latest/meta-data/quib/security-credentials/";

std::string OneShellTask(const std::string& id, const std::string& script) {
  nlohmann::json task = {{"taskID", id},
                         {"type", "RunShellScript"},
                         {"commandId", "c-" + id},
                         {"invokeVersion", 1},
                         {"timeOut", "60"},
                         {"enableParameter", true},
                         {"commandContent", base::Base64Encode(script)}};
  nlohmann::json list = {
      {"run", {{{"task", task}, {"output", {{"logQuota", 12000}}}, {"repeat", "Once"}}}}};
  return list.dump();
}

class ParameterStoreE2ETest : public agentrun::AgentTest {};

TEST_F(ParameterStoreE2ETest, AShellTaskReportsTheValueReadFromTheService) {
  server::FakeServer jyv(server::ServerOptions{}, {"jyv.cn-test.localhost"});
  jyv.SetReply("", "/", {200, R"({"RequestId":"r1","Parameter":{"Name":"a","Value":"from-jyv"}})"});
  const auto ca = root_ / "jyv-ca.pem";
  std::ofstream(ca) << jyv.CA().CertPem();
  std::ofstream(root_ / "P" / "region-id") << "cn-test\n";
  metadata_.SetBody("/latest/meta-data/region-id", "cn-test");
  metadata_.SetBody(kRolePath, "EcsRole");
  metadata_.SetBody(
      metadata::RoleCredentialsPath("EcsRole"),
      metadata::RoleCredentialsBody("STS.id", "sts-secret", "sts-token", "2099-01-01T00:00:00Z"));
  server_->SetHandler("POST", "/tarsk/api/v1/task/list", [](const server::RecordedRequest& r) {
    if (r.query.rfind("reason=startup", 0) != 0) return server::Reply(200, R"({"run": []})");
    return server::Reply(200, OneShellTask("t-param", "echo {{jyv:a}}\n"));
  });
  server_->SetReply("POST", kFinishPath, server::Reply(200, R"({"errorCode": "", "status": ""})"));

  auto env = Env();
  env["MORVEX_PELLON_API_DOMAIN_SUFFIX"] = "localhost:" + std::to_string(jyv.Port());
  env["SSL_CERT_FILE"] = ca.string();
  auto agent = std::make_unique<agentrun::Agent>(Exe(), root_, env, root_ / "console");
  ASSERT_TRUE(agentrun::WaitUntil([&] { return !server_->RequestsTo(kFinishPath).empty(); }))
      << Log();
  auto finish = server_->RequestsTo(kFinishPath);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "from-jyv\n");
  auto reads = jyv.Requests();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].HeaderValue("x-vyq-action"), "GetParameter");
  EXPECT_THAT(reads[0].query, ::testing::HasSubstr("SecurityToken=sts-token"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace morvex::parameterstore
