// Install, control and uninstall of each family inside a private mount namespace whose
// service directories are empty memory file systems, with doubles of the init tools.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/service.h"
#include "service/variants.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::service {
namespace {

using initdoubles::InitDoubles;

class NoWork : public Interface {
 public:
  base::Result<void> Start(Service&) override { return {}; }
  base::Result<void> Stop(Service&) override { return {}; }
};

std::string Golden(const std::string& name) {
  auto text = initdoubles::ReadFile(std::string(SERVICE_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

class InstallNsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = initdoubles::EnterPrivateMountNamespace();
    if (!ns) {
      GTEST_SKIP() << "needs a private mount namespace (root, unshare -m, overlay): "
                   << ns.error().Message();
    }
    auto reset = initdoubles::ResetServiceDirectories();
    ASSERT_TRUE(reset.has_value()) << reset.error().Message();
    auto d = InitDoubles::Create();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    probes_.initctl = doubles_->BinDir() + "/initctl";
    config_.Name = "demo";
    config_.Description = "Demo service";
    config_.DisplayName = "Demo";
    config_.Executable = "/opt/demo/bin/demo";
    // Modes are explicit, whatever the creation mask.
    oldMask_ = umask(077);
  }
  void TearDown() override { umask(oldMask_); }

  std::unique_ptr<Service> Make(int family) {
    auto s = LinuxSystems(probes_)[family]->New(program_, config_);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  NoWork program_;
  Config config_;
  Probes probes_;
  std::unique_ptr<InitDoubles> doubles_;
  mode_t oldMask_ = 022;
};

TEST_F(InstallNsTest, SystemdLifecycle) {
  doubles_->Respond("systemctl", {"--version"}, "systemd 252 (252.19-1~deb12u1)\n");
  doubles_->Respond("systemctl", {"is-active", "demo"}, "active\n");
  auto s = Make(0);
  const std::string unit = "/etc/systemd/system/demo.service";

  auto installed = s->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(initdoubles::ReadFile(unit).value_or(""), Golden("systemd_demo.golden"));
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_EQ(Entries("/etc/systemd/system"), (std::vector<std::string>{"demo.service"}));
  EXPECT_EQ(doubles_->Calls(),
            (std::vector<std::string>{"systemctl --version", "systemctl daemon-reload",
                                      "systemctl enable demo.service"}));

  doubles_->ClearCalls();
  auto again = s->Install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Init already exists: " + unit);
  EXPECT_TRUE(doubles_->Calls().empty());

  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Stop());
  auto st = s->Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, Status::StatusRunning);
  ASSERT_TRUE(s->Uninstall());
  EXPECT_EQ(doubles_->Calls(), (std::vector<std::string>{
                                   "systemctl start demo.service", "systemctl stop demo.service",
                                   "systemctl is-active demo", "systemctl disable demo.service"}));
  EXPECT_TRUE(Entries("/etc/systemd/system").empty());

  auto gone = s->Uninstall();
  ASSERT_FALSE(gone.has_value());
  EXPECT_NE(gone.error().Message().find(unit), std::string::npos);
}

TEST_F(InstallNsTest, SystemdFailingToolCalls) {
  doubles_->Respond("systemctl", {"daemon-reload"}, "", 1);
  auto s = Make(0);
  auto installed = s->Install();
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), "exit status 1");
  // The whole unit was written before the reload; it stays, and enable never ran.
  EXPECT_EQ(initdoubles::ReadFile("/etc/systemd/system/demo.service").value_or(""),
            Golden("systemd_demo.golden"));
  EXPECT_EQ(doubles_->Calls().back(), "systemctl daemon-reload");

  doubles_->Respond("systemctl", {"disable", "demo.service"}, "", 1);
  auto removed = s->Uninstall();
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Message(), "exit status 1");
  EXPECT_EQ(Entries("/etc/systemd/system"), (std::vector<std::string>{"demo.service"}));
}

TEST_F(InstallNsTest, FailedRenderingLeavesNoFileBehind) {
  struct Family {
    int index;
    const char* option;
    std::string path;
  };
  for (const Family& f : {Family{0, "SystemdScript", "/etc/systemd/system/demo.service"},
                          Family{1, "UpstartScript", "/etc/init/demo.conf"},
                          Family{2, "SysvScript", "/etc/init.d/demo"}}) {
    config_.Option[f.option] = std::string("written {{.NoSuchField}}\n");
    auto s = Make(f.index);
    EXPECT_FALSE(s->Install().has_value()) << f.option;
    std::string dir = f.path.substr(0, f.path.rfind('/'));
    EXPECT_TRUE(Entries(dir).empty()) << f.option;

    // So the next install is not blocked by a partial file.
    config_.Option[f.option] = std::string("ok {{.Name}}\n");
    auto fixed = s->Install();
    EXPECT_TRUE(fixed.has_value()) << f.option;
    EXPECT_EQ(initdoubles::ReadFile(f.path).value_or(""), "ok demo\n");
    config_.Option.erase(f.option);
  }
}

TEST_F(InstallNsTest, UserServiceUnitGoesBelowTheHomeDirectory) {
  // The home directory becomes a memory file system for this test.
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string home = pw->pw_dir;
  ASSERT_EQ(mount("tmpfs", home.c_str(), "tmpfs", 0, "mode=0700"), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{home};
  config_.Option["UserService"] = true;
  auto s = Make(0);
  ASSERT_TRUE(s->Install());
  auto* sd = dynamic_cast<systemd*>(s.get());
  auto path = sd->configPath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, home + "/.config/systemd/user/demo.service");
  EXPECT_EQ(ModeOf(*path), 0644u);
  ASSERT_TRUE(s->Uninstall());
  EXPECT_EQ(doubles_->Calls(),
            (std::vector<std::string>{"systemctl --version", "systemctl daemon-reload --user",
                                      "systemctl enable --user demo.service",
                                      "systemctl disable --user demo.service"}));
  EXPECT_EQ(ModeOf(*path), 0u);
}

TEST_F(InstallNsTest, SysvLifecycle) {
  doubles_->Respond("service", {"demo", "status"}, "Running\n");
  auto s = Make(2);
  const std::string script = "/etc/init.d/demo";

  auto installed = s->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(initdoubles::ReadFile(script).value_or(""), Golden("sysv_demo.golden"));
  EXPECT_EQ(ModeOf(script), 0755u);
  for (const char* level : {"2", "3", "4", "5"}) {
    EXPECT_EQ(LinkTarget(std::string("/etc/rc") + level + ".d/S50demo"), script) << level;
  }
  for (const char* level : {"0", "1", "6"}) {
    EXPECT_EQ(LinkTarget(std::string("/etc/rc") + level + ".d/K02demo"), script) << level;
  }
  EXPECT_EQ(doubles_->Calls(),
            (std::vector<std::string>{"chkconfig --add demo", "chkconfig demo on"}));

  doubles_->ClearCalls();
  auto again = s->Install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Init already exists: " + script);

  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(s->Status().value_or(Status::StatusUnknown), Status::StatusRunning);
  ASSERT_TRUE(s->Uninstall());
  EXPECT_EQ(doubles_->Calls(), (std::vector<std::string>{"service demo start", "service demo stop",
                                                         "service demo status"}));
  EXPECT_EQ(ModeOf(script), 0u);
  // Only the script goes: the run-level links stay.
  EXPECT_EQ(LinkTarget("/etc/rc2.d/S50demo"), script);
  EXPECT_EQ(LinkTarget("/etc/rc0.d/K02demo"), script);
}

TEST_F(InstallNsTest, SysvLinksAndChkconfigAreBestEffort) {
  // No chkconfig on this system, level 0's directory cannot take the link, and level 3
  // already has one.
  setenv("PATH", doubles_->BinDir().c_str(), 1);
  doubles_->Remove("chkconfig");
  ASSERT_EQ(mount(nullptr, "/etc/rc0.d", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  ASSERT_EQ(symlink("/elsewhere", "/etc/rc3.d/S50demo"), 0);

  auto installed = Make(2)->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(ModeOf("/etc/init.d/demo"), 0755u);
  EXPECT_TRUE(Entries("/etc/rc0.d").empty());
  EXPECT_EQ(LinkTarget("/etc/rc3.d/S50demo"), "/elsewhere");
  EXPECT_EQ(LinkTarget("/etc/rc2.d/S50demo"), "/etc/init.d/demo");
  EXPECT_EQ(LinkTarget("/etc/rc6.d/K02demo"), "/etc/init.d/demo");
}

TEST_F(InstallNsTest, UpstartLifecycle) {
  doubles_->Respond("initctl", {"--version"}, "initctl (upstart 1.12.1)\n");
  doubles_->Respond("initctl", {"status", "demo"}, "demo stop/waiting\n");
  config_.Option["LogOutput"] = true;
  auto s = Make(1);
  const std::string job = "/etc/init/demo.conf";

  auto installed = s->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(initdoubles::ReadFile(job).value_or(""), Golden("upstart_demo.golden"));
  EXPECT_EQ(ModeOf(job), 0644u);
  // The version is asked once for each stanza; nothing tells upstart about the job.
  EXPECT_EQ(doubles_->Calls(),
            (std::vector<std::string>{"initctl --version", "initctl --version"}));

  doubles_->ClearCalls();
  auto again = s->Install();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "Init already exists: " + job);

  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Stop());
  EXPECT_EQ(s->Status().value_or(Status::StatusUnknown), Status::StatusStopped);
  ASSERT_TRUE(s->Uninstall());
  EXPECT_EQ(ModeOf(job), 0u);
  EXPECT_EQ(doubles_->Calls(), (std::vector<std::string>{"initctl start demo", "initctl stop demo",
                                                         "initctl status demo"}));
}

}  // namespace
}  // namespace morvex::service
