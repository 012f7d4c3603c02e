// The first command task end to end: the real morvex-service's start-up fetch receives a
// shell task from the fake management server, runs it and reports its end. Needs root;
// skips itself elsewhere.
#include <gmock/gmock.h>
#include <signal.h>

#include "base/base64.h"
#include "testing/agentrun/agentrun.h"

namespace morvex::startup {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kFinishPath[] = "/tarsk/api/v1/task/finish";

// The task list with one one-time shell task.
std::string OneShellTask(const std::string& id, const std::string& script) {
  nlohmann::json task = {{"taskID", id},           {"type", "RunShellScript"},
                         {"commandId", "c-" + id}, {"invokeVersion", 1},
                         {"timeOut", "60"},        {"commandContent", base::Base64Encode(script)}};
  nlohmann::json list = {
      {"run", {{{"task", task}, {"output", {{"logQuota", 12000}}}, {"repeat", "Once"}}}}};
  return list.dump();
}

class TaskE2ETest : public agentrun::AgentTest {};

TEST_F(TaskE2ETest, TheStartupFetchRunsAShellTaskAndReportsItsEnd) {
  server_->SetHandler("POST", "/tarsk/api/v1/task/list", [](const server::RecordedRequest& r) {
    if (r.query.rfind("reason=startup", 0) != 0) return server::Reply(200, R"({"run": []})");
    return server::Reply(200,
                         OneShellTask("t-hello", "echo hello from the agent\necho $((6*7))\n"));
  });
  server_->SetReply("POST", kFinishPath, server::Reply(200, R"({"errorCode": "", "status": ""})"));
  auto agent = StartAgent();
  ASSERT_TRUE(agentrun::WaitUntil([&] { return !server_->RequestsTo(kFinishPath).empty(); }))
      << Log();
  auto finish = server_->RequestsTo(kFinishPath);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_THAT(finish[0].query, MatchesRegex("taskId=t-hello&invokeVersion=1&start=[0-9]+&end=[0-9]+"
                                            "&exitCode=0&dropped=0.*"));
  EXPECT_EQ(finish[0].body, "hello from the agent\n42\n");
  auto lists = server_->RequestsTo("/tarsk/api/v1/task/list");
  ASSERT_FALSE(lists.empty());
  EXPECT_THAT(lists[0].query, StartsWith("reason=startup&cold_start=true"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace morvex::startup
