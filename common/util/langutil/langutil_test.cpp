#include "common/util/langutil/langutil.h"

#include <gtest/gtest.h>

namespace morvex::langutil {
namespace {

TEST(SafeTruncateStringInBytesTest, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 10, ""},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},  // é would pass the limit
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // € is three bytes
      {"a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},  // a stray byte becomes U+FFFD
      {"a\xFF"
       "b",
       3, "a"},                      // ... and takes three bytes
      {"\xC3", 10, "\xEF\xBF\xBD"},  // a cut-off sequence
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeTruncateStringInBytes(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
  std::string longText(300, 'x');
  EXPECT_EQ(SafeTruncateStringInBytes(longText, 255).size(), 255u);
}

}  // namespace
}  // namespace morvex::langutil
