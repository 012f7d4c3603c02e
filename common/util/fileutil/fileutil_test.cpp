#include "common/util/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace morvex::fileutil {
namespace {

namespace fs = std::filesystem;

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileutil_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Make(const std::string& name, mode_t mode) {
    std::string p = dir_ / name;
    std::ofstream(p) << "x";
    chmod(p.c_str(), mode);
    return p;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(FileUtilTest, CheckFileIsExist) {
  EXPECT_TRUE(CheckFileIsExist(Make("f", 0644)));
  EXPECT_TRUE(CheckFileIsExist(dir_));
  EXPECT_FALSE(CheckFileIsExist(dir_ / "missing"));
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  EXPECT_FALSE(CheckFileIsExist(dir_ / "dangling"));
}

TEST_F(FileUtilTest, PathBelowAnUnsearchableDirectoryCountsAsExisting) {
  fs::create_directory(dir_ / "locked");
  std::string inside = dir_ / "locked" / "anything";
  chmod((dir_ / "locked").c_str(), 0);
  // Root searches any directory, so ask from a process without that privilege.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(CheckFileIsExist(inside) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileUtilTest, CheckFileIsExecutableLooksOnlyAtTheOwnerBit) {
  struct Case {
    std::string name;
    mode_t mode;
    bool want;
  };
  const Case cases[] = {
      {"owner_x", 0744, true},
      {"group_other_x", 0655, false},
      {"only_owner_x", 0100, true},
      {"none", 0644, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFileIsExecutable(Make(c.name, c.mode)), c.want) << c.name;
  }
  fs::create_directory(dir_ / "d");
  chmod((dir_ / "d").c_str(), 0755);
  EXPECT_TRUE(CheckFileIsExecutable(dir_ / "d"));
  EXPECT_FALSE(CheckFileIsExecutable(dir_ / "missing"));

  // A relative path is taken against the working directory.
  auto old = fs::current_path();
  fs::current_path(dir_);
  EXPECT_TRUE(CheckFileIsExecutable("owner_x"));
  EXPECT_FALSE(CheckFileIsExecutable("none"));
  fs::current_path(old);
}

TEST_F(FileUtilTest, WriteStringToFileCreatesAndTruncates) {
  std::string p = dir_ / "script.sh";
  mode_t old = umask(022);
  ASSERT_TRUE(WriteStringToFile(p, "a longer first text\n"));
  umask(old);
  EXPECT_EQ(Read(p), "a longer first text\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(WriteStringToFile(p, "short"));
  EXPECT_EQ(Read(p), "short");
  ASSERT_TRUE(WriteStringToFile(p, ""));
  EXPECT_EQ(Read(p), "");
}

TEST_F(FileUtilTest, WriteStringToFileErrors) {
  auto missingDir = WriteStringToFile(dir_ / "no" / "f", "x");
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().Errno(), ENOENT);

  // A planted link is never written through.
  std::string target = Make("target", 0644);
  fs::create_symlink(target, dir_ / "link");
  auto viaLink = WriteStringToFile(dir_ / "link", "overwritten");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Errno(), ELOOP);
  EXPECT_EQ(Read(target), "x");
}

}  // namespace
}  // namespace morvex::fileutil
