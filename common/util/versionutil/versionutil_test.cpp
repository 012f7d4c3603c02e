#include "common/util/versionutil/versionutil.h"

#include <gtest/gtest.h>

#include <string>

namespace morvex::versionutil {
namespace {

TEST(CompareVersionTest, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.2.3.45", "1.2.3.100", -1},
      {"1.0", "1.0.0", -1},   // the extra piece is a dot: longer is newer
      {"1.0", "1.0-rc1", 1},  // the extra piece is text: a pre-release
      {"1.0.0", "1.0.0", 0},
      {"  2.1.3 \t", "2.1.3", 0},
      {"", "1", -1},
      {"", "beta", 1},
      {"", "", 0},
      {"1.2a", "1.2b", -1},  // text pieces compare byte by byte
      {"1.2b", "1.2a", 1},
      {"1.a", "1.1", -1},   // text is older than digits
      {"1..2", "1.2", -1},  // each dot is a piece of its own; dot is older than digits
      {"1-2", "1.2", -1},   // text is older than a dot
      {"10", "9", 1},
      {"007", "7", 0},                   // numbers, not texts
      {"99999999999", "2147483647", 0},  // capped at the largest 32-bit value
      {"99999999999", "2147483646", 1},
      {"1.\xd9\xa3", "1.0", 0},  // ARABIC-INDIC DIGIT THREE: a digit run worth 0
      {"1.\xd9\xa3", "1.a", 1},  // ... and still a digit piece
      {"1.0.0.1", "1.0.0", 1},
      {"v1.2", "v1.10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(IsFourPartVersionTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"2.2.3.704", true},  {"0.0.0.0", true},         {"1.2.3", false},     {"1.2.3.4.5", false},
      {"1.2..4", false},    {".1.2.3", false},         {"1.2.3.4.", false},  {" 1.2.3.4", false},
      {"1.2.3.4\n", false}, {"1.2.x.4", false},        {"../../1.2", false}, {"1.2.3.+4", false},
      {"", false},          {"1.2.3.\xd9\xa3", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(IsFourPartVersion(v), want) << '"' << v << '"';
}

}  // namespace
}  // namespace morvex::versionutil
