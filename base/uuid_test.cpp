#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace morvex::base {
namespace {

TEST(UuidTest, TextFormHasVersionFourAndTheVariantAndIsNotRepeated) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewUuidV4();
    ASSERT_TRUE(id) << id.error().what();
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
}

TEST(UuidTest, HexIsThirtyTwoDigitsInByteOrder) {
  UuidBytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(UuidHex(b), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace morvex::base
