#include "base/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace morvex::settings {
namespace {

TEST(SettingsTest, EnvironmentOverridesTheBuiltInValue) {
  const Setting s{"MORVEX_SETTINGS_TEST_VALUE", "built-in"};
  unsetenv("MORVEX_SETTINGS_TEST_VALUE");
  EXPECT_EQ(Value(s), "built-in");
  setenv("MORVEX_SETTINGS_TEST_VALUE", "", 1);
  EXPECT_EQ(Value(s), "built-in") << "an empty variable does not count";
  setenv("MORVEX_SETTINGS_TEST_VALUE", "127.0.0.1:8080", 1);
  EXPECT_EQ(Value(s), "127.0.0.1:8080");
  unsetenv("MORVEX_SETTINGS_TEST_VALUE");
}

TEST(SettingsTest, MetadataURLUsesTheAddressSetting) {
  setenv("MORVEX_PELLON_METADATA_ADDRESS", "127.0.0.1:1234", 1);
  EXPECT_EQ(MetadataURL("/latest/meta-data/region-id"),
            "http://127.0.0.1:1234/latest/meta-data/region-id");
  unsetenv("MORVEX_PELLON_METADATA_ADDRESS");
  EXPECT_EQ(MetadataURL("/x"), "http://" + std::string(kMetadataAddress.defaultValue) + "/x");
}

TEST(SettingsTest, ValidRegionIds) {
  for (const char* ok : {"cn-hangzhou", "A_b-9", "x"}) EXPECT_TRUE(IsValidRegionId(ok)) << ok;
  for (const char* bad : {"", "cn.hangzhou", "a b", "a/b", "a\n", "\xc3\xa9"}) {
    EXPECT_FALSE(IsValidRegionId(bad)) << bad;
  }
}

TEST(SettingsTest, ListValueSplitsAtCommasAndTrims) {
  const Setting s{"MORVEX_SETTINGS_TEST_LIST", "a,b"};
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {" r1 ,\tr2,,  , r3", {"r1", "r2", "r3"}},
      {"only", {"only"}},
      {",", {}},
      {"x y", {"x y"}},
  };
  for (const auto& c : cases) {
    setenv("MORVEX_SETTINGS_TEST_LIST", c.value, 1);
    EXPECT_EQ(ListValue(s), c.want) << c.value;
  }
  unsetenv("MORVEX_SETTINGS_TEST_LIST");
  EXPECT_EQ(ListValue(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ListValue(kInstallerRegionIds).size(), 22u);
  for (const auto& id : ListValue(kInstallerRegionIds)) EXPECT_TRUE(IsValidRegionId(id)) << id;
}

}  // namespace
}  // namespace morvex::settings
