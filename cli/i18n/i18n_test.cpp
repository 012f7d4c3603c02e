#include "cli/i18n/i18n.h"

#include <gtest/gtest.h>

namespace morvex::i18n {
namespace {

TEST(TextTest, GetReadsEachLanguageAndEmptyForMissingOnes) {
  Text both("Start", "zh-start");
  Text english("Stop");
  Text other("Run");
  other.Put("fr", "Lancer");
  other.Put("fr", "Executer");
  other.Put("zh", "zh-run");
  other.Put("en", "Run now");
  struct Case {
    const Text* text;
    const char* language;
    const char* want;
  } cases[] = {
      {&both, "en", "Start"},    {&both, "zh", "zh-start"}, {&both, "fr", ""},
      {&english, "en", "Stop"},  {&english, "zh", ""},      {&english, "", ""},
      {&other, "en", "Run now"}, {&other, "zh", "zh-run"},  {&other, "fr", "Executer"},
      {&other, "de", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text->Get(c.language), c.want) << c.language;
  }
  EXPECT_EQ(Text().Get("en"), "");
}

TEST(TextTest, CurrentFollowsTheProcessLanguage) {
  Text t("Yes", "zh-yes");
  EXPECT_EQ(GetLanguage(), "en");
  EXPECT_EQ(t.Current(), "Yes");
  SetLanguage("zh");
  EXPECT_EQ(t.Current(), "zh-yes");
  SetLanguage("en");
}

}  // namespace
}  // namespace morvex::i18n
