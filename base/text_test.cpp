#include "base/text.h"

#include <gtest/gtest.h>

namespace morvex::base {
namespace {

TEST(TextTest, TrimAsciiSpaceTakesTheSixAsciiSpacesOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\r\n cn-hangzhou \t", "cn-hangzhou"},
      {"a b", "a b"},                              // inner space stays
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII space
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimAsciiSpace(c.in), c.want) << c.in;
}

TEST(TextTest, PercentEncodeKeepsTheUnreservedCharactersOnly) {
  struct Case {
    std::string_view in, want, wantForm;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b+c", "a%20b%2Bc", "a+b%2Bc"},
      {"/?&=%#*", "%2F%3F%26%3D%25%23%2A", "%2F%3F%26%3D%25%23%2A"},
      {"\xC3\xA9\xFF", "%C3%A9%FF", "%C3%A9%FF"},  // every byte, in upper-case hexadecimal
      {std::string_view("\0\n", 2), "%00%0A", "%00%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.want) << c.in;
    EXPECT_EQ(PercentEncode(c.in, true), c.wantForm) << c.in;
  }
}

}  // namespace
}  // namespace morvex::base
