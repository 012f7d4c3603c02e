#include "common/util/stringutil/shellwords.h"

#include <gtest/gtest.h>

namespace morvex::stringutil {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWordsTest, Words) {
  struct Case {
    const char* text;
    Words words;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"bash", {"bash"}},
      {"sh -c 'echo a b'", {"sh", "-c", "echo a b"}},
      {R"(a\ b "c d" 'e"f' "g\"h" "i\j" "$HOME" *)",
       {"a b", "c d", "e\"f", "g\"h", "i\\j", "$HOME", "*"}},
      {"x''y \"\" ''", {"xy", "", ""}},
      {"a\\\nb", {"ab"}},
      {"'it''s'", {"its"}},
      {"`ls` $(id) ~", {"`ls`", "$(id)", "~"}},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.words) << c.text;
  }
}

TEST(SplitShellWordsTest, Unterminated) {
  EXPECT_EQ(SplitShellWords("a 'b").error().Message(), "Unterminated single-quoted string");
  EXPECT_EQ(SplitShellWords("a \"b\\\"").error().Message(), "Unterminated double-quoted string");
  EXPECT_EQ(SplitShellWords("a\\").error().Message(), "Unterminated backslash-escape");
}

}  // namespace
}  // namespace morvex::stringutil
