#include "cli/suggest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace morvex::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SuggestTest, DistanceWithDefaultCosts) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"stat", "start", 1},
      {"get", "set", 2},  // a substitution costs a deletion and an insertion
      {"h", "-h", 1},
      {"h", "--help", 5},
      {"gte", "get", 2},
      {"kitten", "sitting", 5},
      // Code points, not bytes: one Chinese character against another is one substitution.
      {"配置", "配额", 2},
      {"é", "e", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DistanceForStrings(CodePoints(c.a), CodePoints(c.b), DefaultOptions()), c.want)
        << c.a << " / " << c.b;
  }
}

TEST(SuggestTest, CustomCostsAndMatches) {
  Options caseless = DefaultOptions();
  caseless.Matches = [](char32_t a, char32_t b) { return std::tolower(a) == std::tolower(b); };
  EXPECT_EQ(DistanceForStrings(U"LogPath", U"logpath", caseless), 0);
  Options cheapSub{.InsCost = 1, .DelCost = 1, .SubCost = 1, .Matches = DefaultOptions().Matches};
  EXPECT_EQ(DistanceForStrings(U"get", U"set", cheapSub), 1);
}

TEST(SuggestTest, InvalidUtf8CountsAsReplacementCharacters) {
  EXPECT_EQ(CodePoints("a\xff"
                       "b"),
            std::u32string(U"a\uFFFDb"));
  EXPECT_EQ(CodePoints("\xe4\xb8"), std::u32string(U"\uFFFD\uFFFD"));
  EXPECT_EQ(CodePoints("\xc0\x80"), std::u32string(U"\uFFFD\uFFFD"));  // overlong
  EXPECT_EQ(CodePoints("中"), std::u32string(U"中"));
}

TEST(SuggestTest, SuggesterKeepsTheNearestWithinTheThreshold) {
  Suggester s("et", 2);
  for (const char* c : {"reload", "get", "set", "xet"}) s.Apply(c);
  // Ties keep the offered order.
  EXPECT_THAT(s.Results(), ElementsAre("get", "set", "xet"));

  Suggester closer("stat", 2);
  for (const char* c : {"stats", "state", "start", "stat"}) closer.Apply(c);
  EXPECT_THAT(closer.Results(), ElementsAre("stat"));

  Suggester far("xyzzy", 2);
  for (const char* c : {"get", "set"}) far.Apply(c);
  EXPECT_THAT(far.Results(), IsEmpty());

  Suggester exactOnly("get", 0);
  for (const char* c : {"get", "gets", "get"}) exactOnly.Apply(c);
  EXPECT_THAT(exactOnly.Results(), ElementsAre("get", "get"));
}

}  // namespace
}  // namespace morvex::cli
