// The plug-in checks of the real morvex-service end to end (testing/agentrun), with the real
// plug-in manager program: the update check asked at once, then the first health scan's
// status report, which may come a minute after the start. Needs root; skips itself
// elsewhere.
#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "testing/agentrun/agentrun.h"

namespace morvex::pluginmanager {
namespace {

using namespace std::chrono_literals;

constexpr char kReportPath[] = "/tarsk/api/v1/plugin/report_status";
constexpr char kUpdatePath[] = "/tarsk/api/v2/plugin/update_check";

class PluginCheckE2ETest : public agentrun::AgentTest {
 protected:
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    AgentTest::TearDown();
  }

  // A persistent plug-in whose status run succeeds, recorded in the shared database.
  void InstallPersistentPlugin() {
    pathutil::SetExecutablePathForTest(Exe().string());
    const auto dir = root_ / "P" / "plugin" / "VYQ-Test" / "1.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "run.sh") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(dir / "run.sh", std::filesystem::perms(0755));
    vyqpluginmanager::PluginInfo p;
    p.Name = "VYQ-Test";
    p.Version = "1.0";
    p.RunPath = "run.sh";
    p.Timeout = "30";
    p.OSType = "linux";
    p.HeartbeatInterval = 60;
    p.SetPluginType(vyqpluginmanager::kPluginTypePersist);
    ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));
  }
};

TEST_F(PluginCheckE2ETest, UpdateCheckAtOnceThenTheFirstStatusReport) {
  InstallPluginManager();
  InstallPersistentPlugin();
  server_->SetReply("POST", kReportPath, server::Reply(200, R"({"code": 200})"));
  server_->SetReply("POST", kUpdatePath, server::Reply(200, R"({"plugin": []})"));
  auto agent = StartAgent();

  ASSERT_TRUE(agentrun::WaitUntil([&] { return !server_->RequestsTo(kUpdatePath).empty(); }))
      << Log();
  auto asked = nlohmann::json::parse(server_->RequestsTo(kUpdatePath)[0].body);
  EXPECT_EQ(asked["plugin"], nlohmann::json::parse(R"([{"name": "VYQ-Test", "version": "1.0"}])"));

  // The first scan starts up to 60 s after the start.
  ASSERT_TRUE(agentrun::WaitUntil([&] { return !server_->RequestsTo(kReportPath).empty(); }, 120s))
      << Log();
  auto report = nlohmann::json::parse(server_->RequestsTo(kReportPath)[0].body);
  EXPECT_EQ(report, nlohmann::json::parse(R"({"plugin": [{"name": "VYQ-Test",
                                  "status": "PERSIST_RUNNING", "version": "1.0"}]})"));
  EXPECT_THAT(Log(), ::testing::HasSubstr("pluginHealthCheckScan success"));
}

}  // namespace
}  // namespace morvex::pluginmanager
