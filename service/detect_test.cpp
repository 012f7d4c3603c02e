#include "service/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/initdoubles/initdoubles.h"

namespace morvex::service {
namespace {

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/detect_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    probes_.systemdRunDir = dir_ + "/run-systemd-system";
    probes_.proc1Comm = dir_ + "/comm";
    probes_.upstartUdevBridge = dir_ + "/upstart-udev-bridge";
    probes_.initctl = dir_ + "/initctl";
    probes_.cgroupFile = dir_ + "/cgroup";
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  void WriteInitctl(const std::string& body) {
    ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(probes_.initctl, "#!/bin/sh\n" + body));
  }
  std::string Chosen() {
    for (const auto& s : LinuxSystems(probes_)) {
      if (s->Detect()) return s->String();
    }
    return "";
  }

  std::string dir_;
  Probes probes_;
};

TEST_F(DetectTest, SystemdRunDirectoryWinsWhateverProcessOneIs) {
  ASSERT_EQ(mkdir(probes_.systemdRunDir.c_str(), 0755), 0);
  Write(probes_.proc1Comm, "init\n");
  EXPECT_EQ(Chosen(), "linux-systemd");
}

TEST_F(DetectTest, ProcessOneName) {
  struct Case {
    const char* comm;
    bool systemd;
  };
  for (const Case& c : {Case{"systemd\n", true}, Case{" systemd\r\n", true},
                        Case{"systemd-x\n", false}, Case{"init\n", false}, Case{"", false}}) {
    Write(probes_.proc1Comm, c.comm);
    EXPECT_EQ(isSystemd(probes_), c.systemd) << c.comm;
  }
  unlink(probes_.proc1Comm.c_str());
  EXPECT_FALSE(isSystemd(probes_));
}

TEST_F(DetectTest, UpstartFromItsToolOrBridge) {
  EXPECT_EQ(Chosen(), "unix-systemv");

  WriteInitctl("echo 'initctl (upstart 1.12.1)'\n");
  EXPECT_EQ(Chosen(), "linux-upstart");

  WriteInitctl("echo 'initctl from somewhere else'\n");
  EXPECT_EQ(Chosen(), "unix-systemv");

  WriteInitctl("echo 'initctl (upstart 1.12.1)'; exit 1\n");
  EXPECT_EQ(Chosen(), "unix-systemv");

  Write(probes_.upstartUdevBridge, "");
  EXPECT_EQ(Chosen(), "linux-upstart");
}

TEST_F(DetectTest, ContainerFromTheFirstSixCgroupLines) {
  struct Case {
    const char* name;
    std::string content;
    bool container;
  };
  const Case cases[] = {
      {"docker in the sixth line", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/docker/abc\n", true},
      {"lxc in the first line without line end", "1:name=systemd:/lxc/x", true},
      {"lxc only in the seventh line", "1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:f:/\n7:g:/lxc/x\n",
       false},
      {"nothing", "0::/\n", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    Write(probes_.cgroupFile, c.content);
    auto r = isInContainer(probes_.cgroupFile);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.container) << c.name;
  }

  Write(probes_.cgroupFile, std::string(70 * 1024, 'x') + "docker\n");
  EXPECT_FALSE(isInContainer(probes_.cgroupFile).has_value());
  unlink(probes_.cgroupFile.c_str());
  EXPECT_FALSE(isInContainer(probes_.cgroupFile).has_value());
}

TEST_F(DetectTest, InteractiveUnlessTheParentIsProcessOne) {
  auto systems = LinuxSystems(probes_);
  // Unreadable cgroup file: not interactive.
  EXPECT_FALSE(systems[0]->Interactive());

  Write(probes_.cgroupFile, "1:a:/docker/x\n");
  EXPECT_TRUE(systems[0]->Interactive());

  Write(probes_.cgroupFile, "0::/\n");
  // This test process was not started by process 1.
  ASSERT_NE(getppid(), 1);
  EXPECT_TRUE(systems[2]->Interactive());
}

}  // namespace
}  // namespace morvex::service
