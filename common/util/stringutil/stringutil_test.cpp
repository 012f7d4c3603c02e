#include "common/util/stringutil/stringutil.h"

#include <gtest/gtest.h>

#include <string>

namespace morvex::stringutil {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(ReplaceMarkedFieldsTest, ReplacesEachFieldAndDropsMarkers) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"no markers here", "no markers here"},
      {"a<<b>>c", "aBc"},
      {"<<x>><<y>>", "XY"},
      {"k=<<v1>>, j=<<v2>> end", "k=V1, j=V2 end"},
      {"a<<>>b", "ab"},
      {"a>>b<<c>>", "a>>bC"},  // an end marker before any start is plain text
  };
  for (const auto& c : cases) {
    auto got = ReplaceMarkedFields(c.text, "<<", ">>", Upper);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ReplaceMarkedFieldsTest, StartWithoutEndKeepsOnlyTheTextBefore) {
  std::string out;
  auto r = ReplaceMarkedFields("a<<b>>c<<d and the rest", "<<", ">>", Upper, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Found startMarker without endMarker!");
  EXPECT_EQ(out, "aBc");
}

TEST(CleanupTest, NewLinesAndJsonField) {
  EXPECT_EQ(CleanupNewLines("a\r\nb\nc\r"), "abc");
  EXPECT_EQ(CleanupJSONField("first line\nsecond"), "first line");
  EXPECT_EQ(CleanupJSONField(R"(C:\dir "q"	t)"), R"(C:\\dir \"q\"\tt)");
  // The transform of the inventory collectors: lines joined, then escaped.
  auto got = ReplaceMarkedFields("{\"v\":\"<<a\"b\r\nc>>\"}", "<<", ">>", [](std::string_view f) {
    return CleanupJSONField(CleanupNewLines(f));
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"v\":\"a\\\"bc\"}");
}

}  // namespace
}  // namespace morvex::stringutil
