// The real morvex-service loads the fake commander installed in its tree (testing/agentrun).
// Needs root; skips itself elsewhere.
#include <gmock/gmock.h>

#include <filesystem>

#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "testing/agentrun/agentrun.h"
#include "testing/fakecommander/fakecommander.h"

namespace morvex::commandermanager {
namespace {

namespace fs = std::filesystem;

class CommanderE2ETest : public agentrun::AgentTest {
 protected:
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    AgentTest::TearDown();
  }
};

TEST_F(CommanderE2ETest, TheAgentLoadsAnInstalledCommander) {
  pathutil::SetExecutablePathForTest(Exe().string());
  const fs::path bin = root_ / "P" / "plugin" / "VYQ-Test" / "1.0" / "bin";
  fs::create_directories(bin);
  fs::copy_file(FAKE_COMMANDER_PATH, bin / "fake_commander");
  fs::permissions(bin / "fake_commander", fs::perms(0755));
  fakecommander::WriteSettings(bin.string(), {});
  vyqpluginmanager::PluginInfo p;
  p.Name = "VYQ-Test";
  p.Version = "1.0";
  p.RunPath = "bin/fake_commander";
  p.OSType = "linux";
  p.SetPluginType(vyqpluginmanager::kPluginTypeCommander);
  p.CommanderInfo = {"c.pid", "unix", "c.sock", "v1"};
  ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));

  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("commander loaded")) << Log();
  EXPECT_THAT(Log(), ::testing::HasSubstr("name=VYQ-Test"));
  EXPECT_THAT(Log(),
              ::testing::Not(::testing::HasSubstr("InitCommanderManager: get PLUGINDIR failed.")));
}

}  // namespace
}  // namespace morvex::commandermanager
