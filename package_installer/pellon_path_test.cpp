#include "package_installer/pellon_path.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "package_installer/installer_test_support.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

// An installation: the executable in T/install/bin, reached through a link that stands in
// for /proc/self/exe.
class PellonPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((root_ / "install").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(exeDir_.c_str(), 0755), 0);
    WriteText(exeDir_ + "/morvex_installer", "");
    LinkTo(exeDir_ + "/morvex_installer");
  }
  void TearDown() override { PellonPath::SetExecutableLinkForTest(""); }

  void LinkTo(const std::string& target) {
    ::unlink(link_.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link_.c_str()), 0);
    PellonPath::SetExecutableLinkForTest(link_);
  }

  TempDir root_;
  std::string exeDir_ = root_ / "install/bin";
  std::string link_ = root_ / "exe";
};

TEST_F(PellonPathTest, RootIsTheExecutablesDirectory) {
  EXPECT_EQ(PellonPath::GetRootPath(), exeDir_);
  EXPECT_EQ(PellonPath().GetCurrDir(), exeDir_);
  EXPECT_EQ(PellonPath("sub").GetCurrDir(), exeDir_ + "/sub");

  struct Case {
    std::string target;
    std::string root;
  };
  std::string longest = "/" + std::string(1021, 'x');  // 1,022 bytes
  for (const Case& c :
       std::vector<Case>{{"/morvex_installer", ""},
                         {"morvex_installer", "morvex_installer"},
                         {"a/../b/morvex_installer", "a/../b"},
                         {longest + "/e", ""},                  // 1,024 bytes
                         {longest.substr(0, 1021) + "/e", ""},  // 1,023 bytes
                         {longest.substr(0, 1020) + "/e", longest.substr(0, 1020)}}) {
    LinkTo(c.target);
    EXPECT_EQ(PellonPath::GetRootPath(), c.root) << c.target.size();
  }
  PellonPath::SetExecutableLinkForTest(root_ / "no-link");
  EXPECT_EQ(PellonPath::GetRootPath(), "");
}

TEST_F(PellonPathTest, GettersNameAndMakeTheirDirectories) {
  PellonPath path;
  struct Case {
    std::string (*get)(const PellonPath&);
    std::string expected;
  };
  std::string d = exeDir_;
  for (const Case& c : std::vector<Case>{
           {[](const PellonPath& p) { return p.GetLogPath(); }, d + "/log"},
           {[](const PellonPath& p) { return p.GetConfigPath(); }, d + "/config"},
           {[](const PellonPath& p) { return p.GetWorkPath(); }, d + "/work"},
           {[](const PellonPath& p) { return p.GetSetupPath("s"); }, d + "/setup/s"},
           {[](const PellonPath& p) { return p.GetBackupPath("b"); }, d + "/backup/b"},
           {[](const PellonPath& p) { return p.GetLogPath("old"); }, d + "/log/old"},
           {[](const PellonPath& p) { return p.GetCommonPath("x"); }, d + "/x"},
           {[](const PellonPath& p) { return p.GetPluginPath(); }, d + "/../plugin"},
           {[](const PellonPath& p) { return p.GetCrossVersionWorkPath(); }, d + "/../work"},
       }) {
    EXPECT_EQ(c.get(path), c.expected);
    EXPECT_TRUE(IsDirectory(c.expected)) << c.expected;
  }
  // Made once: the second look finds it.
  EXPECT_FALSE(PellonPath::MakeSurePath(d + "/log"));
  // The region file sits one level above the executable's directory.
  EXPECT_EQ(path.GetCurrDir() + "/../region-id", root_ / "install/bin/../region-id");
}

TEST_F(PellonPathTest, ScriptPathMakesTheSharedWorkDirectoryFirst) {
  EXPECT_EQ(PellonPath().GetScriptPath(), exeDir_ + "/../work/script");
  EXPECT_TRUE(IsDirectory(root_ / "install/work/script"));
}

TEST_F(PellonPathTest, MissingParentsAreNotMade) {
  // D/work is made, D/work/a/b cannot be: one mkdir each, and the text comes back anyway.
  EXPECT_EQ(PellonPath().GetWorkPath("a/b"), exeDir_ + "/work/a/b");
  EXPECT_TRUE(IsDirectory(exeDir_ + "/work"));
  EXPECT_FALSE(Exists(exeDir_ + "/work/a"));
}

TEST_F(PellonPathTest, AFileInThePlaceCountsAsThere) {
  WriteText(exeDir_ + "/config", "not a directory");
  EXPECT_EQ(PellonPath().GetConfigPath(), exeDir_ + "/config");
  EXPECT_FALSE(IsDirectory(exeDir_ + "/config"));
}

TEST_F(PellonPathTest, UnreadableExecutableLinkRootsEverythingAtTheFileSystemRoot) {
  PellonPath::SetExecutableLinkForTest(root_ / "no-link");
  EXPECT_EQ(PellonPath().GetCurrDir(), "");
}

TEST(PellonPathDirs, MakeSurePathAndCreateFolder) {
  TempDir dir;
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_TRUE(PellonPath::MakeSurePath(dir / "new"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  EXPECT_FALSE(PellonPath::MakeSurePath(dir / "new"));
  EXPECT_FALSE(PellonPath::MakeSurePath(dir / "no/parent"));

  EXPECT_TRUE(PellonPath::CreateFolder(dir / "new"));
  EXPECT_TRUE(PellonPath::CreateFolder(dir / "other"));
  EXPECT_FALSE(PellonPath::CreateFolder(dir / "no/parent"));
  EXPECT_FALSE(Exists(dir / "no"));
}

TEST(PellonPathDirs, CreateDirRecursiveMakesPrefixesEndingAtASeparator) {
  TempDir dir;
  EXPECT_EQ(PellonPath::CreateDirRecursive(dir / "a/b/c"), 0);
  EXPECT_TRUE(IsDirectory(dir / "a/b"));
  EXPECT_FALSE(Exists(dir / "a/b/c"));
  EXPECT_EQ(PellonPath::CreateDirRecursive(dir / "a/b/c/"), 0);
  EXPECT_TRUE(IsDirectory(dir / "a/b/c"));

  // A backslash ends a prefix too: the directory's name ends in it.
  EXPECT_EQ(PellonPath::CreateDirRecursive(dir / "x\\y"), 0);
  EXPECT_TRUE(IsDirectory(dir / "x\\"));
  EXPECT_FALSE(Exists(dir / "x\\y"));

  // A file in the way fails the call.
  WriteText(dir / "file", "");
  EXPECT_EQ(PellonPath::CreateDirRecursive(dir / "file/sub/"), -1);

  // 256 characters are taken, 257 refused before anything is made.
  std::string base = dir / "";
  std::string fits = base + std::string(256 - base.size() - 2, 'l') + "/m";
  ASSERT_EQ(fits.size(), 256u);
  EXPECT_EQ(PellonPath::CreateDirRecursive(fits), 0);
  EXPECT_TRUE(IsDirectory(fits.substr(0, fits.size() - 2)));
  std::string tooLong = base + std::string(257 - base.size() - 2, 'n') + "/o";
  ASSERT_EQ(tooLong.size(), 257u);
  EXPECT_EQ(PellonPath::CreateDirRecursive(tooLong), -1);
  EXPECT_FALSE(Exists(tooLong.substr(0, tooLong.size() - 2)));
}

TEST(PellonPathDirs, TmpPath) {
  std::string path;
  EXPECT_TRUE(PellonPath::GetTmpPath(path));
  EXPECT_EQ(path, "/tmp");
}

TEST(PellonPathDirs, UserDataDirectoryFollowsXdgDataHome) {
  TempDir dir;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (dir / "x").c_str(), 1), 0);
  std::string path;
  EXPECT_TRUE(PellonPath::GetDefaultUserDataDirectory(path));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(path, dir / "x/data/Morvex/pellon");
  EXPECT_TRUE(IsDirectory(path));
}

// Without XDG_DATA_HOME (or with it empty) the directory is under /home: looked at in a
// child process with a private, empty /home.
TEST(PellonPathDirs, UserDataDirectoryDefaultsUnderHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private /home needs root";
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EXIT(
        {
          if (::unshare(CLONE_NEWNS) != 0 ||
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              ::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755") != 0) {
            std::_Exit(2);
          }
          if (value == nullptr) {
            ::unsetenv("XDG_DATA_HOME");
          } else {
            ::setenv("XDG_DATA_HOME", value, 1);
          }
          std::string path;
          bool ok = PellonPath::GetDefaultUserDataDirectory(path);
          std::_Exit(
              ok && path == "/home/.local/share/data/Morvex/pellon" && IsDirectory(path) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace morvex::installer
