#include "common/util/endpoints.h"

#include <gtest/gtest.h>

namespace morvex::util {
namespace {

TEST(QueryEscapeTest, FormEncodesAQueryComponent) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(QueryEscape("GMT+8:00"), "GMT%2B8%3A00");
  EXPECT_EQ(QueryEscape("Europe/Berlin"), "Europe%2FBerlin");
  EXPECT_EQ(QueryEscape("\xc3\xa9%\n"), "%C3%A9%25%0A");
  EXPECT_EQ(QueryEscape(""), "");
}

}  // namespace
}  // namespace morvex::util
