#include "common/pathutil/pathutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace morvex::pathutil {
namespace {

namespace fs = std::filesystem;

class PathutilTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("pathutil_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "1.0");
    SetExecutablePathForTest((root_ / "1.0" / "morvex-service").string());
  }
  void TearDown() override {
    SetExecutablePathForTest("");
    SetLogPath("");
    SetScriptPath("");
    fs::permissions(root_, fs::perms::owner_all);
    fs::remove_all(root_);
  }
  std::string R(const std::string& rel) const { return (root_ / rel).string(); }
  fs::path root_;
};

TEST_F(PathutilTest, GettersFollowTheExecutable) {
  struct Case {
    const char* name;
    base::Result<std::string> (*get)();
    const char* want;
  };
  const Case cases[] = {
      {"current", GetCurrentPath, "1.0"},
      {"log", GetLogPath, "1.0/log"},
      {"script", GetScriptPath, "work/script"},
      {"config", GetConfigPath, "1.0/config"},
      {"crossVersionConfig", GetCrossVersionConfigPath, "config"},
      {"hybrid", GetHybridPath, "hybrid"},
      {"cache", GetCachePath, "cache"},
      {"plugin", GetPluginPath, "plugin"},
      {"preInstalledPlugin", GetPreInstalledPluginPath, "1.0/plugin"},
  };
  for (const auto& c : cases) {
    auto got = c.get();
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, R(c.want)) << c.name;
    EXPECT_TRUE(fs::is_directory(*got)) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(stat(R("work/script").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
  EXPECT_EQ(st.st_mode & 0002, 0u) << "never world-writable";
}

TEST_F(PathutilTest, OverridesAreReturnedUnchecked) {
  SetLogPath("/nonexistent/x/log");
  SetScriptPath("/nonexistent/scripts");
  EXPECT_EQ(GetLogPath().value(), "/nonexistent/x/log");
  EXPECT_EQ(GetScriptPath().value(), "/nonexistent/scripts");
  EXPECT_FALSE(fs::exists("/nonexistent/x"));
}

TEST_F(PathutilTest, UnwritableParentGivesErrorWithPathButConfigGivesNoPath) {
  if (geteuid() == 0) {
    // Root ignores directory permissions; make P's entries impossible instead: files
    // where the directories should be.
    for (const char* name : {"cache", "plugin", "hybrid"}) std::ofstream(R(name)) << "x";
    std::ofstream(R("1.0/config")) << "x";
  } else {
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(R("1.0"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  for (auto get : {GetCachePath, GetPluginPath, GetHybridPath}) {
    auto got = get();
    ASSERT_FALSE(got);
    EXPECT_FALSE(PathOf(got.error()).empty());
  }
  auto config = GetConfigPath();
  ASSERT_FALSE(config);
  EXPECT_EQ(PathOf(config.error()), "");
  fs::permissions(R("1.0"), fs::perms::owner_all);
}

TEST_F(PathutilTest, TempPathFromTmpdir) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTempPath().value(), "/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(GetTempPath().value(), "/tmp");
  setenv("TMPDIR", R("tmp/deeper").c_str(), 1);
  EXPECT_EQ(GetTempPath().value(), R("tmp/deeper"));
  EXPECT_TRUE(fs::is_directory(R("tmp/deeper")));
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// Run as a copy of this test program that removes itself first (see the test below): writes
// what ExecutablePath() says into the file named by PATHUTIL_EXE_OUT.
TEST(ExecutablePathTest, ReportWhenAsked) {
  const char* out = std::getenv("PATHUTIL_EXE_OUT");
  const char* self = std::getenv("PATHUTIL_EXE_SELF");
  if (out == nullptr || self == nullptr) GTEST_SKIP() << "only run by ReplacedExecutable";
  ASSERT_EQ(::unlink(self), 0);
  auto path = ExecutablePath();
  std::ofstream(out) << (path ? *path : "error: " + path.error().Message());
}

TEST(ExecutablePathTest, NamesTheRunningProgramAndDropsTheDeletedMark) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").string());

  // A copy that deletes itself while it runs still names its own path.
  fs::path dir = fs::path(testing::TempDir()) / ("exe_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / "copy-of-test";
  fs::copy_file(*path, copy);
  fs::permissions(copy, fs::perms::owner_all);
  fs::path out = dir / "out";
  std::string cmd = "PATHUTIL_EXE_OUT='" + out.string() + "' PATHUTIL_EXE_SELF='" + copy.string() +
                    "' '" + copy.string() +
                    "' --gtest_filter=ExecutablePathTest.ReportWhenAsked >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, copy.string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvex::pathutil
