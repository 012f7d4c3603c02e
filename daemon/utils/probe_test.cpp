// The init-system probes against doubles of systemctl, strings and which and a stand-in for
// /sbin/init, inside a private mount namespace whose /etc/init.d is an empty memory file
// system: the machine's own init never runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "daemon/utils/shell.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using initdoubles::InitDoubles;

class InitProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = initdoubles::EnterPrivateMountNamespace();
    if (!ns) GTEST_SKIP() << "needs a private mount namespace: " << ns.error().Message();
    auto reset = initdoubles::ResetServiceDirectories();
    ASSERT_TRUE(reset.has_value()) << reset.error().Message();
    auto d = InitDoubles::Create({"systemctl", "strings", "which"});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    // /sbin/init prints what the test puts in its version file.
    static bool masked = false;
    if (!masked) {
      auto m = initdoubles::MaskFile("/sbin/init", "#!/bin/sh\ncat " + VersionFile() + "\n");
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      masked = true;
    }
    SetInitVersion("");
  }

  static std::string VersionFile() { return "/etc/.probe-test-init-version"; }
  static void SetInitVersion(const std::string& text) { std::ofstream(VersionFile()) << text; }

  std::unique_ptr<InitDoubles> doubles_;
};

TEST_F(InitProbeTest, NothingFoundOnABareMachine) {
  doubles_->Remove("systemctl");
  doubles_->Remove("strings");
  EXPECT_FALSE(is_systemd());
  EXPECT_FALSE(is_upstart());
  EXPECT_FALSE(is_sysvinit());
  EXPECT_EQ(which_path("service"), "");
}

TEST_F(InitProbeTest, SystemdFromTheRootMountUnitOrTheInitProgramsStrings) {
  doubles_->Respond("systemctl", {}, "  -.mount   loaded active mounted   Root Mount\n");
  EXPECT_TRUE(is_systemd());
  EXPECT_EQ(doubles_->Calls(), (std::vector<std::string>{"systemctl"})) << "stops at a pass";

  doubles_->Respond("systemctl", {}, "  home.mount   loaded active mounted   /home\n");
  EXPECT_FALSE(is_systemd());
  doubles_->Remove("systemctl");
  doubles_->Respond("strings", {"/sbin/init"}, "libc.so.6\n/lib/systemd/systemd-shutdown\n");
  EXPECT_TRUE(is_systemd()) << "a first line that cannot start still lets the second run";
  EXPECT_FALSE(is_upstart());
}

TEST_F(InitProbeTest, UpstartFromTheVersionOrTheStrings) {
  SetInitVersion("init (upstart 1.5)\n");
  EXPECT_TRUE(is_upstart());
  SetInitVersion("");
  EXPECT_FALSE(is_upstart());
  doubles_->Respond("strings", {"/sbin/init"}, "upstart-event\n");
  EXPECT_TRUE(is_upstart());
}

TEST_F(InitProbeTest, SysvinitFromARegularCronScriptOrTheStrings) {
  EXPECT_FALSE(is_sysvinit());
  fs::create_symlink("/bin/true", "/etc/init.d/cron");
  EXPECT_FALSE(is_sysvinit()) << "a link does not count";
  std::ofstream("/etc/init.d/crond") << "#!/bin/sh\n";
  EXPECT_TRUE(is_sysvinit());
  fs::remove("/etc/init.d/crond");
  doubles_->Respond("strings", {"/sbin/init"}, "INIT_VERSION=sysvinit-2.96\n");
  EXPECT_TRUE(is_sysvinit());
}

TEST_F(InitProbeTest, WhichPathReturnsThePrintedPathTrimmed) {
  doubles_->Respond("which", {"service"}, "/usr/sbin/service\n");
  EXPECT_EQ(which_path("service"), "/usr/sbin/service");
  doubles_->Respond("which", {"service"}, "", 1);
  EXPECT_EQ(which_path("service"), "");
}

}  // namespace
}  // namespace morvex::daemon
