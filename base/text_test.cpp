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

}  // namespace
}  // namespace morvex::base
