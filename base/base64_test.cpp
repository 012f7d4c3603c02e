#include "base/base64.h"

#include <gtest/gtest.h>

namespace morvex::base {
namespace {

TEST(Base64Test, RoundTripsEveryTailLength) {
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  for (std::size_t n = 0; n <= 7; ++n) {
    auto decoded = Base64Decode(Base64Encode(all.substr(250 - n)));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, all.substr(250 - n));
  }
  EXPECT_EQ(Base64Encode("hi"), "aGk=");
  EXPECT_EQ(Base64Encode("echo"), "ZWNobw==");
  EXPECT_EQ(*Base64Decode("ZWNo\r\nbw=="), "echo");
  EXPECT_EQ(*Base64Decode(""), "");
}

TEST(Base64Test, RefusesBadTextAndNamesTheByte) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"aGk", "illegal base64 data at input byte 3"},
      {"aGk*", "illegal base64 data at input byte 3"},
      {"a===", "illegal base64 data at input byte 1"},
      {"aG=k", "illegal base64 data at input byte 3"},
      {"aGk=aGk=", "illegal base64 data at input byte 4"},
      {"aG=", "illegal base64 data at input byte 3"},
      {"aGk==", "illegal base64 data at input byte 4"},
      {"aG k", "illegal base64 data at input byte 2"},
      {"-_==", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto decoded = Base64Decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace morvex::base
