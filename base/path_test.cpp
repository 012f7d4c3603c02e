#include "base/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

TEST(RemoveAllTest, RemovesTheTreeButNothingALinkNames) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/path_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "outside" / "deep");
  std::ofstream(root / "outside" / "deep" / "keep") << "kept";
  fs::create_directories(root / "tree" / "a" / "b");
  std::ofstream(root / "tree" / "a" / "b" / "file") << "x";
  std::ofstream(root / "tree" / "top") << "y";
  fs::create_directory_symlink(root / "outside", root / "tree" / "a" / "dirlink");
  fs::create_symlink(root / "outside" / "deep" / "keep", root / "tree" / "filelink");
  fs::create_directory_symlink(root / "outside", root / "toplink");

  EXPECT_TRUE(RemoveAll((root / "tree").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  // The path itself a link: the link goes, what it names stays.
  EXPECT_TRUE(RemoveAll((root / "toplink").string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "toplink")));
  EXPECT_TRUE(fs::is_regular_file(root / "outside" / "deep" / "keep"));
  // Nothing there is no error.
  EXPECT_TRUE(RemoveAll((root / "missing").string()));
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvex::path
