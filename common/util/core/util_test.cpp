#include "common/util/core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace morvex::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/util_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* p = getenv("PATH")) oldPath_ = p;
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    SetIsSystemdLinuxFunc(nullptr);
    fs::remove_all(dir_);
  }
  void Tool(const std::string& name, const std::string& body) {
    fs::path p = dir_ / "bin" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  // PATH with the doubles first and a bash as "sh", so the probe's [[ ]] works as on
  // distributions whose sh is bash.
  void UseDoubles() {
    fs::create_directories(dir_ / "bin");
    if (!fs::exists(dir_ / "bin" / "sh")) fs::create_symlink("/bin/bash", dir_ / "bin" / "sh");
    setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(UtilTest, Md5) {
  EXPECT_EQ(ComputeStrMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ComputeStrMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  std::string p = dir_ / "f";
  std::ofstream(p) << std::string(200000, 'x');
  EXPECT_EQ(*ComputeMd5(p), ComputeStrMd5(std::string(200000, 'x')));
  auto missing = ComputeMd5(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_F(UtilTest, FileTests) {
  std::string file = dir_ / "file";
  std::ofstream(file) << "x";
  fs::create_symlink(file, dir_ / "to_file");
  fs::create_symlink(dir_, dir_ / "to_dir");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  struct Case {
    std::string name;
    bool exist, isDir, isFile;
  };
  const Case cases[] = {
      {"file", true, false, true},      {"to_file", true, false, true},
      {"to_dir", true, true, false},    {"dangling", true, false, false},  // the link itself exists
      {"missing", false, false, false}, {"", true, true, false},
  };
  for (const auto& c : cases) {
    std::string p = c.name.empty() ? dir_.string() : (dir_ / c.name).string();
    EXPECT_EQ(FileExist(p), c.exist) << c.name;
    EXPECT_EQ(IsDirectory(p), c.isDir) << c.name;
    EXPECT_EQ(IsFile(p), c.isFile) << c.name;
  }
}

TEST_F(UtilTest, ExeCmd) {
  ExeResult r = ExeCmd("echo out; echo err >&2; exit 2");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().Message(), "exit status 2");
  EXPECT_EQ(r.stdoutText, "out\n");
  EXPECT_EQ(r.stderrText, "err\n");
  EXPECT_TRUE(ExeCmd("true").err);

  std::stop_source stop;
  std::thread canceler([&] { stop.request_stop(); });
  // The shell becomes the sleep, so that the kill leaves no sleep behind.
  ExeResult killed = ExeCmdWithContext(base::Context(stop.get_token()), "exec sleep 600");
  canceler.join();
  // Canceled before the start or killed after it: either way it did not run to its end.
  EXPECT_FALSE(killed.err);
}

TEST_F(UtilTest, SystemdProbes) {
  UseDoubles();
  // The first probe: systemctl lists the root mount unit.
  Tool("systemctl", "echo '  -.mount   loaded active mounted Root Mount'");
  Tool("strings", "exit 1");
  EXPECT_TRUE(IsSystemdLinux());

  // The second probe: /sbin/init refers to systemd.
  Tool("systemctl", "exit 1");
  Tool("strings", "echo /usr/lib/systemd/boot; echo /lib/systemd/systemd");
  EXPECT_TRUE(IsSystemdLinux());

  Tool("strings", "echo /sbin/upstart");
  EXPECT_FALSE(IsSystemdLinux());

  SetIsSystemdLinuxFunc([] { return true; });
  EXPECT_TRUE(IsSystemdLinux());
  SetIsSystemdLinuxFunc(nullptr);
  EXPECT_FALSE(IsSystemdLinux());
}

TEST(VerboseModeTest, OffUntilSet) {
  EXPECT_FALSE(IsVerboseMode());
  SetVerboseMode(true);
  EXPECT_TRUE(IsVerboseMode());
  SetVerboseMode(false);
  EXPECT_FALSE(IsVerboseMode());
}

}  // namespace
}  // namespace morvex::util
