#include "pluginmanager/splitargs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvex::pluginmanager {
namespace {

using ::testing::ElementsAreArray;

struct SplitCase {
  std::string params;
  std::string separator;
  std::string paramsV2;
  std::vector<std::string> want;
};

TEST(SplitArgsTest, Table) {
  const std::vector<SplitCase> cases = {
      {"--start", "", "", {"--start"}},
      {"a,b c", "", "", {"a", "b", "c"}},
      {"'a,b'", "", "", {"a b"}},
      {"x;y", ";", "", {"x", "y"}},
      {"x,y", ";", "", {"x,y"}},
      {"ignored", "", "a 'b c'", {"a", "b c"}},
      {"a::b::c", "::", "", {"a", "b", "c"}},
      {"", "", "", {}},
      {",,,", "", "", {}},
      {"", "", " \t\r\n ", {}},
      {"", "", "a\tb\nc\rd", {"a", "b", "c", "d"}},
      {"", "", "\"a b\" c", {"a b", "c"}},
      {"", "", R"("a \"q\" \\ b")", {R"(a "q" \ b)"}},
      {"", "", R"('a\b')", {R"(a\b)"}},
      {"", "", R"(a\ b c)", {"a b", "c"}},
      {"", "", R"(a\'b)", {"a'b"}},
      {"", "", "a '' b", {"a", "", "b"}},
      {"", "", "pre'quoted'post", {"prequotedpost"}},
      {"", "", "a # comment b\nc", {"a", "c"}},
      {"", "", "#only a comment", {}},
      {"", "", "a#b", {"a#b"}},
      {"", "", "'#not' \"#not\"", {"#not", "#not"}},
      {"", "", "$HOME *.txt `id` $(id)", {"$HOME", "*.txt", "`id`", "$(id)"}},
      {"", "", "\xe4\xb8\xad \xe6\x96\x87", {"\xe4\xb8\xad", "\xe6\x96\x87"}},
  };
  for (const auto& c : cases) {
    CommonExecuteParams p;
    p.Params = c.params;
    p.Separator = c.separator;
    p.ParamsV2 = c.paramsV2;
    auto got = SplitArgs(p);
    ASSERT_TRUE(got) << c.params << "|" << c.paramsV2 << ": " << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.params << "|" << c.paramsV2;
  }
}

TEST(SplitArgsTest, RefusesUnterminatedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a 'b", "unterminated single-quoted text"},    {"a \"b", "unterminated double-quoted text"},
      {"a \"b\\", "unterminated double-quoted text"}, {"a b\\", "unterminated backslash escape"},
      {"'", "unterminated single-quoted text"},
  };
  for (const auto& [text, message] : cases) {
    CommonExecuteParams v2;
    v2.ParamsV2 = text;
    auto got = SplitArgs(v2);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), message) << text;
    // The separator form is read the same way once separators became blanks.
    CommonExecuteParams v1;
    v1.Params = text;
    EXPECT_FALSE(SplitArgs(v1)) << text;
  }
}

}  // namespace
}  // namespace morvex::pluginmanager
