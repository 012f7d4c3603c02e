#include "cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/wraptask.h"

namespace morvex::cli {
namespace {

using ::testing::ElementsAreArray;

TEST(CompletionTest, WordSplitter) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"", {""}},
      {"prog", {"prog"}},
      {"prog ", {"prog", ""}},
      {"prog  a\t\tb", {"prog", "a", "b"}},
      {"   ", {""}},
      // Quotes and backslashes stay in the word; they only keep blanks inside it.
      {R"(prog "a b" c)", {"prog", R"("a b")", "c"}},
      {R"(prog 'a "b' c)", {"prog", R"('a "b')", "c"}},
      {R"(prog a\ b)", {"prog", R"(a\ b)"}},
      {R"(prog "a\" b")", {"prog", R"("a\" b")"}},
      {R"(prog x"y z"w)", {"prog", R"(x"y z"w)"}},
      {R"(prog "open quote)", {"prog", R"("open quote)"}},
      {R"(prog a\)", {"prog", R"(a\)"}},
      {"prog 配置 x", {"prog", "配置", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(parseLineForCompletion(c.line, c.line.size()), ElementsAreArray(c.words)) << c.line;
  }
  // Only the part before the point is read.
  EXPECT_THAT(parseLineForCompletion("prog con figure", 8), ElementsAreArray({"prog", "con"}));
  EXPECT_THROW(parseLineForCompletion("prog", 5), base::PanicException);
}

TEST(CompletionTest, ParseCompletion) {
  struct Case {
    std::string line;
    std::string point;
    bool request;
    std::string current;
    std::vector<std::string> args;
    bool nothing = false;
  };
  const std::vector<Case> cases = {
      {"", "0", false, "", {}},
      {"prog con", "", false, "", {}},
      {"prog con", "x", false, "", {}},
      {"prog con", "8x", false, "", {}},
      {"prog con", "8", true, "con", {}},
      {"prog con", "+8", true, "con", {}},
      {"prog con", "99", true, "con", {}},  // beyond the end: the end
      {"prog configure ", "15", true, "", {"configure", ""}},
      {"prog configure set --r", "23", true, "--r", {"configure", "set"}},
      {"prog ", "5", true, "", {""}},
      // The trailing-space test looks at the whole line, the words at the part before the
      // point.
      {"prog con figure ", "8", true, "", {"con"}},
      {"prog con --x", "8", true, "con", {}},
      // Nothing to complete: the program name alone, or blanks only without a final space.
      {"prog", "4", true, "", {}, true},
      {"\t", "1", true, "", {}, true},
      {"prog con", "-3", true, "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " @" + c.point);
    auto got = ParseCompletion(c.line, c.point);
    ASSERT_EQ(got.has_value(), c.request);
    if (!got) continue;
    EXPECT_EQ(got->GetCurrent(), c.current);
    EXPECT_THAT(got->GetArgs(), ElementsAreArray(c.args));
    EXPECT_EQ(got->nothingToComplete_, c.nothing);
    EXPECT_EQ(got->line, c.line);
  }
}

TEST(CompletionTest, ForShellReadsTheEnvironment) {
  ::unsetenv("COMP_LINE");
  ::unsetenv("COMP_POINT");
  EXPECT_FALSE(ParseCompletionForShell());
  ::setenv("COMP_LINE", "prog co", 1);
  EXPECT_FALSE(ParseCompletionForShell());  // no point: completion off
  ::setenv("COMP_POINT", "7", 1);
  auto got = ParseCompletionForShell();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Current, "co");
  EXPECT_EQ(got->point, 7u);
  ::unsetenv("COMP_LINE");
  ::unsetenv("COMP_POINT");
}

}  // namespace
}  // namespace morvex::cli
