#include "agent/pluginmanager/pluginmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/vyqpluginmanager/test_support.h"

namespace morvex::pluginmanager {
namespace {

using ::testing::HasSubstr;
using vyqpluginmanager::kPluginTypeCommander;
using vyqpluginmanager::kPluginTypeOnce;
using vyqpluginmanager::kPluginTypePersist;

class PluginQueryTest : public vyqpluginmanager::testsupport::ServerInstallation {
 protected:
  // Answers the plug-in list with these items.
  void ServeList(const std::string& items) {
    server_.SetReply("POST", "/tarsk/api/v1/plugin/list",
                     server::Reply(200, R"({"code": 200, "pluginList": [)" + items + "]}"));
  }
};

TEST_F(PluginQueryTest, LocalQueries) {
  PluginInfo removed = Plugin("p", "0.1", kPluginTypePersist);
  removed.IsRemoved = true;
  ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(removed));
  ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(Plugin("p", "1.0", kPluginTypeOnce)));
  ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(Plugin("p", "2.0", kPluginTypePersist)));
  ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(Plugin("c", "1.0", kPluginTypeCommander)));

  struct Case {
    std::string name;
    std::string type;
    std::string version;  // empty: not found
  };
  std::vector<Case> cases = {
      {"p", "", "1.0"},          {"p", "Persist", "2.0"}, {"p", "Commander", ""},
      {"c", "Commander", "1.0"}, {"P", "", ""},           {"none", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.type);
    auto found = QueryPluginFromLocal(c.name, c.type);
    if (c.version.empty()) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().Is(ErrNotFound()));
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->Version, c.version);
    }
  }

  auto all = LoadAllPluginFromLocal("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);  // the removed one too
  auto persist = LoadAllPluginFromLocal("Persist");
  ASSERT_TRUE(persist);
  ASSERT_EQ(persist->size(), 1u);
  EXPECT_EQ((*persist)[0].Version, "2.0");

  // The pre-installed database is its own.
  EXPECT_FALSE(QueryPluginFromLocalPreInstalled("p", ""));

  // Read errors come back as they are.
  PutRaw(DbPath(), 9, "{");
  auto broken = QueryPluginFromLocal("p", "");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(ErrNotFound()));
  EXPECT_FALSE(LoadAllPluginFromLocal(""));
}

TEST_F(PluginQueryTest, PreInstalledQuery) {
  WriteText(LegacyPath(), R"({"pluginList": [{"name": "gone", "isRemoved": true},
                                              {"name": "shipped", "version": "3.0"}]})");
  // Opening the pre-installed database fills it from the shared legacy list.
  auto found = QueryPluginFromLocalPreInstalled("shipped", "Once");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Version, "3.0");
  EXPECT_FALSE(QueryPluginFromLocalPreInstalled("gone", ""));
  EXPECT_TRUE(Exists(PreInstalledDbPath()));
}

TEST_F(PluginQueryTest, OnlineVersionChoice) {
  ServeList(R"({"name": "p", "version": "1.0.9", "pluginId": "a"},
               {"name": "p", "version": "1.0.10", "pluginId": "b", "pluginType": ""},
               {"name": "p", "version": "1.0.10", "pluginId": "c"},
               {"name": "p", "version": "0.5", "pluginId": "d", "pluginType": "Commander"})");
  struct Case {
    std::string type;
    std::string version;
    std::string pluginId;  // empty: not found
  };
  std::vector<Case> cases = {
      {"", "", "b"},           // the first of the highest versions
      {"Once", "", "b"},       // "" reads as "Once"
      {"Commander", "", "d"},  // the empty type is not a commander
      {"", "1.0.9", "a"},      // the version asked for, exactly
      {"", "1.0.1", ""},       //
      {"Persist", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.version);
    auto found = QueryPluginFromOnline("p", c.type, c.version);
    if (c.pluginId.empty()) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().Is(ErrNotFound()));
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->PluginID, c.pluginId);
    }
  }
  auto request = server_.RequestsTo("/tarsk/api/v1/plugin/list").at(0);
  EXPECT_THAT(request.body, HasSubstr("\"arch\": \"x64\""));

  server_.SetReply("POST", "/tarsk/api/v1/plugin/list", server::Reply(500, ""));
  auto failed = QueryPluginFromOnline("p", "", "");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(ErrNotFound()));
}

TEST_F(PluginQueryTest, InstallFromOnline) {
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Persist")), kPluginTypePersist);
  ASSERT_TRUE(InstallPluginFromOnline(offered, 20));
  auto installed = QueryPluginFromLocal("VYQ-Test", "Persist");
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->HeartbeatInterval, 60);

  // A failure keeps its exit code.
  PluginInfo wrong = Offer("/pkg/test.zip", Package(Config("Persist")), kPluginTypeOnce);
  auto failed = InstallPluginFromOnline(wrong, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(vyqpluginmanager::ExitCode(failed.error()), vyqpluginmanager::kPluginFormatErr);
}

}  // namespace
}  // namespace morvex::pluginmanager
