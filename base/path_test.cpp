#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvex::path {
namespace {

TEST(PathTextTest, CleanJoinDir) {
  struct Case {
    std::string in, clean;
  };
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"/", "/"},
                                         {"a//b/", "a/b"},
                                         {"/x/1.0/../y", "/x/y"},
                                         {"../a/./b", "../a/b"},
                                         {"/..", "/"}}) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  }
  EXPECT_EQ(Join("/x/", "log"), "/x/log");
  EXPECT_EQ(Dir("/x/1.0"), "/x");
  EXPECT_EQ(Dir("/morvex"), "/");
  EXPECT_EQ(Base("/x/1.0/"), "1.0");
}

}  // namespace
}  // namespace morvex::path
