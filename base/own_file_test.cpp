#include "base/own_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace morvex::base {
namespace {

namespace fs = std::filesystem;

class OwnFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/own_file.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// Whatever stands at the path, the result is a regular file of ours with one name and the
// mode asked for; nothing is written through what stood there.
TEST_F(OwnFileTest, WhatStandsAtThePathIsReplacedOrTakenAsItIs) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    bool keepsContent;  // the file that stood there is ours and stays
  };
  const std::string target = P("target");
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, false},
      {"our file with another mode",
       [](const std::string& p) {
         std::ofstream(p) << "old";
         ::chmod(p.c_str(), 0600);
       },
       true},
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       false},
      {"a dangling link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(P("none").c_str(), p.c_str()), 0); }, false},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"an empty directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       false},
      {"a second name of another file",
       [&](const std::string& p) { ASSERT_EQ(::link(target.c_str(), p.c_str()), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target, std::ios::trunc) << "keep";
    ::chmod(target.c_str(), 0600);
    const std::string path = P("lock");
    c.plant(path);
    auto fd = OpenOwnFile(path, O_RDWR, 0644);
    ASSERT_TRUE(fd.has_value()) << fd.error().Message();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->Get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(Read(path), c.keepsContent ? "old" : "");
    EXPECT_NE(::fcntl(fd->Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(Read(target), "keep");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::unlink(path.c_str());
  }
}

// The hook sees a file of ours with a second name before its name is taken: it may keep the
// descriptor, or refuse, and then nothing is replaced.
TEST_F(OwnFileTest, TheHookComesBeforeAMultiNamedFileIsReplaced) {
  const std::string path = P("lock");
  std::ofstream(path) << "x";
  ASSERT_EQ(::link(path.c_str(), P("other").c_str()), 0);
  auto refused = OpenOwnFile(path, O_RDWR, 0644,
                             [](UniqueFd&) -> Result<void> { return Fail(Error("held")); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "held");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  UniqueFd kept;
  auto fd = OpenOwnFile(path, O_RDWR, 0644, [&](UniqueFd& file) -> Result<void> {
    kept = std::move(file);
    return {};
  });
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(kept.Valid());
  struct stat keptSt {};
  ASSERT_EQ(::fstat(kept.Get(), &keptSt), 0);
  ASSERT_EQ(::fstat(fd->Get(), &st), 0);
  EXPECT_NE(st.st_ino, keptSt.st_ino);
  EXPECT_EQ(Read(P("other")), "x");
}

}  // namespace
}  // namespace morvex::base
