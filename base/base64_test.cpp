#include "base/base64.h"

#include <gtest/gtest.h>

namespace morvex::base {
namespace {

TEST(Base64DecodeTest, DecodesPaddedStandardBase64AndNamesTheBadByte) {
  struct Case {
    std::string_view in;
    std::string out;  // "" with error set
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"ZWNobyBoaQ==", "echo hi", ""},
      {"ZWNobyBoaTE=", "echo hi1", ""},
      {"ZWNobyBoaTEy", "echo hi12", ""},
      {"ZWNo\r\nbyBo\naQ==\n", "echo hi", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"ZWNobyBoaQ", "", "illegal base64 data at input byte 8"},
      {"ZWNobyBoaQ=", "", "illegal base64 data at input byte 11"},
      {"ZW=o", "", "illegal base64 data at input byte 3"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"ZWNo!A==", "", "illegal base64 data at input byte 4"},
      {"ZQ==ZQ==", "", "illegal base64 data at input byte 4"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"-_==", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.error) << c.in;
    }
  }
}

TEST(Base64EncodeTest, RoundTripsEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 7; ++n) {
    auto decoded = Base64Decode(Base64Encode(all.substr(250 - n)));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, all.substr(250 - n));
  }
  EXPECT_EQ(Base64Encode("hi"), "aGk=");
  EXPECT_EQ(Base64Encode("echo"), "ZWNobw==");
  EXPECT_EQ(Base64Encode("echo hi12"), "ZWNobyBoaTEy");
}

}  // namespace
}  // namespace morvex::base
