#include "common/vyqpluginmanager/plugin_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/vyqpluginmanager/test_support.h"

namespace morvex::vyqpluginmanager {
namespace {

using ::testing::HasSubstr;

TEST(PluginTypeTest, StoredValuesNormalise) {
  struct Case {
    std::string pluginType;  // the JSON text of "pluginType"; empty: the key is absent
    std::string info;        // PluginInfo's reading
    std::string config;      // pluginConfig's reading
  };
  std::vector<Case> cases = {
      {"", "Once", "Once"},
      {"null", "Once", "Once"},
      {R"("")", "Once", "Unknown"},
      {R"("Once")", "Once", "Once"},
      {R"("Persist")", "Persist", "Persist"},
      {R"("persist")", "Unknown", "Unknown"},
      {R"("Commander")", "Commander", "Commander"},
      {R"("Unknown")", "Unknown", "Unknown"},
      {"0", "Once", "Once"},
      {"1", "Persist", "Persist"},
      {"1.0", "Persist", "Persist"},
      {"2", "Commander", "Commander"},
      {"3", "Unknown", "Unknown"},
      {"1.5", "Unknown", "Unknown"},
      {"true", "Unknown", "Unknown"},
      {"[1]", "Unknown", "Unknown"},
      {"{}", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pluginType);
    std::string json = c.pluginType.empty()
                           ? R"({"name": "p"})"
                           : R"({"name": "p", "pluginType": )" + c.pluginType + "}";
    auto info = DecodePluginInfo(json);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->PluginType(), c.info);
    pluginConfig config;
    ASSERT_TRUE(fuzzyjson::Unmarshal(json, config));
    EXPECT_EQ(config.PluginType(), c.config);
  }
}

TEST(PluginTypeTest, SetPluginTypeStoresTheNumber) {
  struct Case {
    std::string_view set;
    std::string stored;
    std::string readBack;
  };
  std::vector<Case> cases = {
      {"Commander", R"("pluginType":2,)", "Commander"},
      {"Persist", R"("pluginType":1,)", "Persist"},
      {"Once", R"("pluginType":0,)", "Once"},
      // Cached as given, stored as 0, which reads back as "Once".
      {"Unknown", R"("pluginType":0,)", "Once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    PluginInfo p;
    p.SetPluginType(c.set);
    EXPECT_EQ(p.PluginType(), c.set);
    auto json = EncodePluginInfo(p);
    ASSERT_TRUE(json);
    EXPECT_THAT(*json, HasSubstr(c.stored));
    auto back = DecodePluginInfo(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->PluginType(), c.readBack);
  }
}

TEST(PluginInfoTest, RecordsRoundTripAndDecodeStrictly) {
  PluginInfo p;
  p.PluginID = "id-1";
  p.Name = "VYQ-Test";
  p.Arch = "x64";
  p.OSType = "linux";
  p.Version = "1.2.3";
  p.Md5 = "ABC";
  p.RunPath = "bin/run";
  p.Timeout = "30";
  p.HeartbeatInterval = 15;
  p.IsRemoved = true;
  p.AddSysTag = true;
  p.CommanderInfo.EndpointType = "unix";
  p.SetPluginType("Persist");
  auto json = EncodePluginInfo(p);
  ASSERT_TRUE(json);
  auto back = DecodePluginInfo(*json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(jsonutil::ToValue(*back), jsonutil::ToValue(p));

  // Unknown keys are skipped; a value of the wrong type fails.
  EXPECT_TRUE(DecodePluginInfo(R"({"name": "x", "extra": [1, 2]})"));
  for (const char* bad : {R"({"timeout": 60})", R"({"isRemoved": "true"})",
                          R"({"heartbeatInterval": 1.5})", R"({"commanderInfo": "x"})", "[]"}) {
    EXPECT_FALSE(DecodePluginInfo(bad)) << bad;
  }
}

}  // namespace
}  // namespace morvex::vyqpluginmanager
