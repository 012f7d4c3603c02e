// Commander tasks end to end: the real morvex-service's start-up fetch receives container
// and launcher tasks from the fake management server and runs them through the fake
// commander, installed in the agent's tree as the container commander and as "fakecmd".
// Needs root; skips itself elsewhere.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "base/base64.h"
#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "testing/agentrun/agentrun.h"
#include "testing/fakecommander/fakecommander.h"
#include "testing/fakecommander/harness.h"

namespace morvex::taskengine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr char kFinishPath[] = "/tarsk/api/v1/task/finish";
constexpr char kErrorPath[] = "/tarsk/api/v1/task/error";

nlohmann::json Entry(nlohmann::json task) {
  return {{"task", std::move(task)}, {"output", {{"logQuota", 12000}}}, {"repeat", "Once"}};
}

nlohmann::json Task(const std::string& id) {
  return {{"taskID", id},           {"type", "RunShellScript"},
          {"commandId", "c-" + id}, {"invokeVersion", 1},
          {"timeOut", "60"},        {"commandContent", base::Base64Encode("echo " + id + "\n")}};
}

class CommanderTaskE2ETest : public agentrun::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    events_ = fakecommander::EventLog((root_ / "events").string());
    pathutil::SetExecutablePathForTest(Exe().string());
  }
  void TearDown() override {
    events_.KillStarted();
    pathutil::SetExecutablePathForTest("");
    AgentTest::TearDown();
  }

  void Install(const std::string& name) {
    const fs::path bin = root_ / "P" / "plugin" / name / "1.0" / "bin";
    fs::create_directories(bin);
    fs::copy_file(FAKE_COMMANDER_PATH, bin / "fake_commander");
    fs::permissions(bin / "fake_commander", fs::perms(0755));
    fakecommander::Settings settings;
    settings.name = name;
    settings.events = events_.Path();
    fakecommander::WriteSettings(bin.string(), settings);
    vyqpluginmanager::PluginInfo p;
    p.Name = name;
    p.Version = "1.0";
    p.RunPath = "bin/fake_commander";
    p.OSType = "linux";
    p.SetPluginType(vyqpluginmanager::kPluginTypeCommander);
    p.CommanderInfo = {name + ".pid", "unix", name + ".sock", "v1"};
    ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));
  }

  // The fake's calls for the task, by method, in order.
  std::vector<std::string> CallsOf(const std::string& taskId) const {
    std::vector<std::string> calls;
    static const std::regex call("call (\\w+) (\\S+)_[0-9a-f]{8}.*");
    for (const auto& e : events_.Lines()) {
      std::smatch m;
      if (std::regex_match(e, m, call) && m[2] == taskId) calls.push_back(m[1]);
    }
    return calls;
  }
  const server::RecordedRequest* ReportOf(const std::vector<server::RecordedRequest>& reports,
                                          const std::string& taskId) {
    for (const auto& r : reports) {
      if (r.query.rfind("taskId=" + taskId + "&", 0) == 0) return &r;
    }
    return nullptr;
  }

  fakecommander::EventLog events_{""};
};

TEST_F(CommanderTaskE2ETest, ContainerAndLauncherTasksRunThroughTheirCommanders) {
  Install("VYQ-FYX-ContainerCommander");
  Install("fakecmd");
  nlohmann::json container = Task("t-container");
  container["containerId"] = "c1";
  container["containerName"] = "normal";
  container["username"] = "root";
  container["windowsPasswordName"] = "pw-never-logged";
  nlohmann::json launcher = Task("t-launcher");
  launcher["launcher"] = "@fakecmd --x 1";
  nlohmann::json failing = Task("t-failing");
  failing["containerId"] = "c2";
  failing["containerName"] = "fail-submit";
  nlohmann::json list = {{"run", {Entry(container), Entry(launcher), Entry(failing)}}};
  server_->SetHandler("POST", "/tarsk/api/v1/task/list", [&](const server::RecordedRequest& r) {
    if (r.query.rfind("reason=startup", 0) != 0) return server::Reply(200, R"({"run": []})");
    return server::Reply(200, list.dump());
  });
  const auto ok = server::Reply(200, R"({"errorCode": "", "status": ""})");
  server_->SetReply("POST", kFinishPath, ok);
  server_->SetReply("POST", kErrorPath, ok);

  auto agent = StartAgent();
  ASSERT_TRUE(agentrun::WaitUntil([&] {
    return server_->RequestsTo(kFinishPath).size() >= 2 && !server_->RequestsTo(kErrorPath).empty();
  })) << Log();
  // Clean-up and dispose follow the reports.
  ASSERT_TRUE(agentrun::WaitUntil([&] {
    return CallsOf("t-container").size() == 5 && CallsOf("t-launcher").size() == 5 &&
           CallsOf("t-failing").size() == 5;
  })) << Log();

  auto finished = server_->RequestsTo(kFinishPath);
  const auto* c = ReportOf(finished, "t-container");
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(c->query, HasSubstr("&exitCode=0&"));
  EXPECT_THAT(c->query, EndsWith("&commanderName=VYQ-FYX-ContainerCommander"
                                 "&commanderVersion=1.0&x=1"));
  EXPECT_EQ(c->body, "echo t-container\n");
  const auto* l = ReportOf(finished, "t-launcher");
  ASSERT_NE(l, nullptr);
  EXPECT_THAT(l->query, EndsWith("&commanderName=fakecmd&commanderVersion=1.0&x=1"));
  EXPECT_EQ(l->body, "echo t-launcher\n");
  auto errors = server_->RequestsTo(kErrorPath);
  const auto* f = ReportOf(errors, "t-failing");
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->query, HasSubstr("&exitCode=-1&"));
  EXPECT_THAT(f->query, HasSubstr("Submit.SubmitRejected"));

  const std::vector<std::string> order = {"PreCheckScript", "PrepareScript", "SubmitScript",
                                          "CleanUpSubmitted", "DisposeSubmission"};
  EXPECT_EQ(CallsOf("t-container"), order);
  EXPECT_EQ(CallsOf("t-launcher"), order);
  EXPECT_EQ(CallsOf("t-failing"), order);
  bool launcherSeen = false;
  for (const auto& e : events_.Lines()) {
    launcherSeen = launcherSeen || (e.starts_with("call PreCheckScript t-launcher_") &&
                                    e.ends_with(R"({"LAUNCHER_CMDLINE":"@fakecmd --x 1"})"));
  }
  EXPECT_TRUE(launcherSeen);
  // The password and the annotations stay out of the agent's log.
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("LAUNCHER_CMDLINE")));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("pw-never-logged")));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace morvex::taskengine
