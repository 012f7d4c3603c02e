// The service actions end to end: the program is run with --install, --start, --stop and
// --remove inside a private mount namespace whose service directories are empty memory
// file systems, with doubles of the init tools first on PATH. The program is the built
// morvex-service, or the one named by MORVEX_SERVICE_BINARY.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agent/install/install.h"
#include "service/run_command.h"
#include "service/template.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::install {
namespace {

using initdoubles::InitDoubles;

std::string Binary() {
  const char* env = std::getenv("MORVEX_SERVICE_BINARY");
  return env != nullptr && *env != '\0' ? env : SERVICE_ACTION_BINARY;
}

std::string Golden(const std::string& name, const std::string& path) {
  auto text = initdoubles::ReadFile(std::string(INSTALL_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  std::string out = text.value_or("");
  for (size_t at; (at = out.find("@PATH@")) != std::string::npos;) out.replace(at, 6, path);
  return out;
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

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

struct Ran {
  int status;
  std::string output;
};

class InstallE2eTest : public ::testing::Test {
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
    binary_ = Binary();
    char real[PATH_MAX];
    ASSERT_NE(realpath(binary_.c_str(), real), nullptr) << binary_;
    binaryPath_ = real;
  }
  void TearDown() override { unsetenv("MORVEX_TEST_SYSTEMD_PROBE"); }

  // The shell probe for systemd reads /sbin/init; the wrapper looks at /run/systemd/system
  // and process 1's name. Both are made to agree on the family the test wants.
  void MachineWithSystemd() {
    ASSERT_EQ(mkdir("/run/systemd", 0755), 0);
    ASSERT_EQ(mkdir("/run/systemd/system", 0755), 0);
    if (Exists("/sbin/init")) {
      ASSERT_TRUE(initdoubles::MaskFile("/sbin/init", "/lib/systemd/\n"));
    }
    setenv("MORVEX_TEST_SYSTEMD_PROBE", "1", 1);
  }
  void MachineWithSysv() {
    if (Exists("/sbin/upstart-udev-bridge")) GTEST_SKIP() << "upstart is installed here";
    if (Exists("/sbin/initctl")) {
      ASSERT_TRUE(initdoubles::MaskFile("/sbin/initctl", "#!/bin/sh\nexit 1\n"));
    }
    ASSERT_TRUE(initdoubles::MaskFile("/proc/1/comm", "init\n"));
    if (Exists("/sbin/init")) {
      auto masked = initdoubles::MaskFile("/sbin/init", "plain init\n");
      ASSERT_TRUE(masked.has_value()) << masked.error().Message();
    }
    setenv("MORVEX_TEST_SYSTEMD_PROBE", "0", 1);
  }

  Ran Run(const char* flag) {
    auto r = service::runCommand(binary_, true, {flag});
    return {r.exitStatus, r.output};
  }
  // The calls of the init tools; a bare "systemctl" comes from the shell probe.
  std::vector<std::string> Calls() {
    auto calls = doubles_->Calls();
    calls.erase(std::remove(calls.begin(), calls.end(), "systemctl"), calls.end());
    doubles_->ClearCalls();
    return calls;
  }

  std::unique_ptr<InitDoubles> doubles_;
  std::string binary_, binaryPath_;
};

TEST_F(InstallE2eTest, SystemdInstallControlRemove) {
  MachineWithSystemd();
  doubles_->Respond("systemctl", {"--version"}, "systemd 252 (252.19-1~deb12u1)\n");
  const std::string unit = "/etc/systemd/system/morvex.service";

  Ran installed = Run("--install");
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(installed.output, "install pellon ok\n");
  EXPECT_EQ(initdoubles::ReadFile(unit).value_or(""),
            Golden("agent_unit.golden", service::tf().at("cmdEscape")(binaryPath_)));
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl --version", "systemctl daemon-reload",
                                               "systemctl enable morvex.service"}));

  Ran again = Run("--install");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("install pellon failed: Init already exists: " + unit),
            std::string::npos)
      << again.output;
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(Run("--start").output, "start pellon ok\n");
  EXPECT_EQ(Run("--stop").output, "stop pellon ok\n");
  doubles_->Respond("systemctl", {"stop", "morvex.service"}, "", 5);
  Ran stopFails = Run("--stop");
  EXPECT_EQ(stopFails.status, 1);
  EXPECT_NE(stopFails.output.find("stop pellon failed: exit status 5"), std::string::npos)
      << stopFails.output;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl start morvex.service",
                                               "systemctl stop morvex.service",
                                               "systemctl stop morvex.service"}));

  Ran removed = Run("--remove");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output, "uninstall pellon ok\n");
  EXPECT_FALSE(Exists(unit));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"systemctl disable morvex.service"}));
}

TEST_F(InstallE2eTest, SysvInstallControlRemove) {
  MachineWithSysv();
  const std::string script = "/etc/init.d/morvex-service";

  Ran installed = Run("--install");
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(installed.output, "install pellon ok\n");
  EXPECT_EQ(initdoubles::ReadFile(script).value_or(""), Golden("agent_sysv.golden", binaryPath_));
  EXPECT_EQ(ModeOf(script), 0755u);
  for (const char* level : {"2", "3", "4", "5"}) {
    EXPECT_EQ(LinkTarget(std::string("/etc/rc") + level + ".d/S50morvex-service"), script);
  }
  for (const char* level : {"0", "1", "6"}) {
    EXPECT_EQ(LinkTarget(std::string("/etc/rc") + level + ".d/K02morvex-service"), script);
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"chkconfig --add morvex-service",
                                               "chkconfig morvex-service on"}));

  EXPECT_EQ(Run("--start").output, "start pellon ok\n");
  EXPECT_EQ(Run("--stop").output, "stop pellon ok\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"service morvex-service start",
                                               "service morvex-service stop"}));

  Ran removed = Run("--remove");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output, "uninstall pellon ok\n");
  EXPECT_FALSE(Exists(script));
  EXPECT_EQ(LinkTarget("/etc/rc2.d/S50morvex-service"), script);
  EXPECT_TRUE(Calls().empty());
}

class NoWork : public service::Interface {
 public:
  base::Result<void> Start(service::Service&) override { return {}; }
  base::Result<void> Stop(service::Service&) override { return {}; }
};

TEST_F(InstallE2eTest, AgentInitScriptStartsStopsAndReports) {
  // The agent's own script, run for real against a stand-in of the agent.
  const std::string agent = doubles_->Dir() + "/agent";
  ASSERT_TRUE(InitDoubles::WriteScript(agent, "#!/bin/sh\necho agent double up\nexec sleep 300\n"));
  service::Config config = ServiceConfig(false);
  config.Executable = agent;
  NoWork program;
  auto svc = service::LinuxSystems()[2]->New(program, config);
  ASSERT_TRUE(svc.has_value());
  auto installed = (*svc)->Install();
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();

  // The started agent outlives the script; this process adopts and reaps it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  const std::string script = "/etc/init.d/morvex-service";
  auto run = [&](const char* arg) {
    auto r = service::runCommand(script, true, {arg});
    return Ran{r.exitStatus, r.output};
  };

  Ran started = run("start");
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.output, "Starting morvex-service\n");
  auto pidText = initdoubles::ReadFile("/var/run/morvex-service.pid");
  ASSERT_TRUE(pidText.has_value());
  pid_t pid = std::stoi(*pidText);
  std::thread reaper([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });

  Ran status = run("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "Running\n");
  EXPECT_EQ(run("start").output, "Already started\n");

  Ran stopped = run("stop");
  reaper.join();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_TRUE(stopped.output.starts_with("Stopping morvex-service..")) << stopped.output;
  EXPECT_TRUE(stopped.output.ends_with("\nStopped\n")) << stopped.output;
  EXPECT_FALSE(Exists("/var/run/morvex-service.pid"));

  Ran after = run("status");
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.output, "Stopped\n");
  EXPECT_EQ(run("stop").output, "Not running\n");
  Ran usage = run("reload");
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.output, "Usage: " + script + " {start|stop|restart|status}\n");

  EXPECT_EQ(initdoubles::ReadFile("/var/log/morvex-service.log").value_or(""), "agent double up\n");
}

}  // namespace
}  // namespace morvex::install
