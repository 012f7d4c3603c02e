// The service files byte for byte, and each back-end against doubles of the init tools in a
// private mount namespace whose service directories are empty memory file systems.
#include "daemon/service/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/spawn.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using initdoubles::InitDoubles;
using Calls = std::vector<std::string>;

const ServiceRecord kRecord{"PellonDaemon", "PellonDaemon Service",
                            "This is the PellonDaemon service"};

TEST(ServiceFilesTest, UnitAndJobByteForByte) {
  EXPECT_EQ(systemd_unit(kRecord, "/opt/d/pellon_daemon"),
            "\n[Unit]\nDescription=PellonDaemon\n\n[Service]\nExecStart=/opt/d/pellon_daemon\n"
            "Restart=on-failure\nRestartSec=1min\nStartLimitInterval=36000\nStartLimitBurst=5\n"
            "\n[Install]\nWantedBy=multi-user.target");
  EXPECT_EQ(upstart_job(kRecord, "/opt/d/pellon_daemon"),
            "\ndescription     PellonDaemon\nauthor          \"morvex\"\n"
            "start on runlevel [2345]\nstop on runlevel [016]\nrespawn\nrespawn limit 5 60\n"
            "exec /opt/d/pellon_daemon  >> /var/log/PellonDaemon.log 2>> "
            "/var/log/PellonDaemon.err");
}

TEST(ServiceFilesTest, ScriptLayout) {
  const std::string script = sysv_script(kRecord, "/opt/d/pellon_daemon");
  ASSERT_EQ(script.substr(0, 1), "\n");
  EXPECT_EQ(script.substr(script.size() - 9), "\n        ") << "a last line of eight blanks";
  std::vector<std::string> lines;
  size_t from = 1;
  for (size_t eol; (eol = script.find('\n', from)) != std::string::npos; from = eol + 1) {
    lines.push_back(script.substr(from, eol - from));
  }
  for (const auto& line : lines) EXPECT_EQ(line.substr(0, 8), "        ") << line;
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "        #! /bin/sh");
  EXPECT_EQ(lines[2], "        # chkconfig: 2345 90 12");
  EXPECT_EQ(lines[3], "        # description: morvex service daemon");
  EXPECT_EQ(lines.back(), "        exit $?");
  for (const char* expected :
       {"        exec=\"/opt/d/pellon_daemon\"\n", "        servname=\"PellonDaemon\"\n",
        "        proc=\"PellonDaemon\"\n", "        pidfile=\"/var/run/$proc.pid\"\n",
        "            printf \"Starting $servname:\\t\"\n",
        "            echo $\"Usage: $0 {start|stop|status|restart}\"\n"}) {
    EXPECT_NE(script.find(expected), std::string::npos) << expected;
  }
}

TEST(ServiceFilesTest, SystemErrorText) {
  EXPECT_EQ(system_error_text(base::Error::FromErrno(ENOENT, "open x")),
            "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(base::Error("plain")), "plain");
}

class BackEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = initdoubles::EnterPrivateMountNamespace();
    if (!ns) GTEST_SKIP() << "needs a private mount namespace: " << ns.error().Message();
    auto reset = initdoubles::ResetServiceDirectories();
    ASSERT_TRUE(reset.has_value()) << reset.error().Message();
    fs::create_directories("/run/lock");  // /var/lock names it
    auto d = InitDoubles::Create({"systemctl", "service", "chkconfig", "initctl", "which"});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    // /sbin/service, the SysV fallback, hands its calls to the double of "service".
    std::ofstream("/etc/.service-test-doubles") << doubles_->BinDir();
    static bool masked = false;
    if (!masked) {
      auto m = initdoubles::MaskFile(
          "/sbin/service",
          "#!/bin/sh\nexec \"$(cat /etc/.service-test-doubles)/service\" \"$@\"\n");
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      masked = true;
    }
    auto exe = current_exe_path();
    ASSERT_TRUE(exe.has_value());
    exe_ = *exe;
  }

  static std::string Read(const std::string& path) {
    auto content = initdoubles::ReadFile(path);
    return content ? *content : "<missing>";
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  static std::string Error(const ServiceResult& r) { return r ? "<ok>" : r.error().Message(); }

  std::unique_ptr<InitDoubles> doubles_;
  std::string exe_;
};

TEST_F(BackEndTest, Systemd) {
  SystemdService service(kRecord);
  const std::string unit = "/etc/systemd/system/PellonDaemon.service";
  ::umask(0);
  ASSERT_EQ(Error(service.install()), "<ok>");
  ASSERT_EQ(Error(service.install()), "<ok>");
  EXPECT_EQ(Read(unit), systemd_unit(kRecord, exe_));
  EXPECT_EQ(Mode(unit), 0644u) << "never world-writable";
  EXPECT_EQ(doubles_->Calls(), (Calls{"systemctl daemon-reload", "systemctl enable PellonDaemon",
                                      "systemctl daemon-reload", "systemctl enable PellonDaemon"}))
      << "installing twice repeats the commands";
  doubles_->ClearCalls();

  doubles_->Respond("systemctl", {"start", "PellonDaemon"}, "", 0);
  doubles_->Respond("systemctl", {"stop", "PellonDaemon"}, "", 5);
  EXPECT_TRUE(service.start());
  EXPECT_EQ(Error(service.stop()), "") << "stderr of a failing command (none here)";

  ASSERT_TRUE(service.uninstall());
  EXPECT_FALSE(fs::exists(unit));
  doubles_->ClearCalls();
  EXPECT_EQ(Error(service.uninstall()),
            "Failed to delete " + unit + ": No such file or directory (os error 2)");
  EXPECT_EQ(doubles_->Calls(), (Calls{"systemctl disable PellonDaemon", "systemctl daemon-reload"}))
      << "the systemctl steps run before the delete fails";

  doubles_->ClearCalls();
  auto d = InitDoubles::WriteScript(doubles_->BinDir() + "/systemctl",
                                    "echo \"systemctl $*\" >> " + doubles_->Dir() +
                                        "/calls\n[ \"$1\" = daemon-reload ] && "
                                        "{ echo reload refused >&2; exit 1; }\nexit 0\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(Error(service.install()), "reload refused\n");
  EXPECT_EQ(Read(unit), systemd_unit(kRecord, exe_)) << "a failed reload keeps the unit";
}

TEST_F(BackEndTest, Upstart) {
  UpstartService service(kRecord);
  const std::string job = "/etc/init/PellonDaemon.conf";
  ASSERT_TRUE(service.install());
  EXPECT_EQ(Read(job), upstart_job(kRecord, exe_));
  EXPECT_EQ(Mode(job), 0644u);
  EXPECT_TRUE(service.start());
  EXPECT_TRUE(service.stop());
  ASSERT_TRUE(service.uninstall());
  EXPECT_EQ(Error(service.uninstall()),
            "Failed to delete " + job + ": No such file or directory (os error 2)");
  EXPECT_EQ(doubles_->Calls(), (Calls{"initctl start PellonDaemon", "initctl stop PellonDaemon"}))
      << "install and uninstall run no command";
}

TEST_F(BackEndTest, SysvInstallAndTheServiceFallback) {
  SysvService service(kRecord);
  const std::string script = "/etc/init.d/PellonDaemon";
  ASSERT_TRUE(service.install()) << Error(service.install());
  EXPECT_EQ(Read(script), sysv_script(kRecord, exe_));
  EXPECT_EQ(Mode(script), 0755u);
  EXPECT_EQ(doubles_->Calls(),
            (Calls{"chkconfig --add PellonDaemon", "chkconfig PellonDaemon on"}));
  doubles_->ClearCalls();

  // which finds nothing: "service" first, "/sbin/service" second.
  doubles_->Respond("which", {"service"}, "", 1);
  doubles_->Respond("service", {"PellonDaemon", "start"}, "already running\n", 7);
  // Both attempts print to standard output only and exit 7: the message is empty.
  EXPECT_EQ(Error(service.start()), "");
  EXPECT_EQ(doubles_->Calls(),
            (Calls{"which service", "service PellonDaemon start", "service PellonDaemon start"}))
      << "the second call is /sbin/service's";

  // With which naming the double, its path is used.
  doubles_->ClearCalls();
  doubles_->Respond("which", {"service"}, doubles_->BinDir() + "/service\n", 0);
  doubles_->Respond("service", {"PellonDaemon", "stop"}, "", 0);
  EXPECT_TRUE(service.stop());
  EXPECT_EQ(doubles_->Calls(), (Calls{"which service", "service PellonDaemon stop"}));

  ASSERT_TRUE(service.uninstall());
  EXPECT_EQ(Error(service.uninstall()),
            "Failed to delete " + script + ": No such file or directory (os error 2)");
}

// The script as the init tools run it, with a stand-in for the daemon.
TEST_F(BackEndTest, SysvScriptStartsReportsAndStopsTheDaemon) {
  const std::string standIn = doubles_->Dir() + "/pellon_daemon";
  ASSERT_TRUE(InitDoubles::WriteScript(standIn, "echo stand-in up\nexec sleep 300\n"));
  const std::string script = "/etc/init.d/PellonDaemon";
  { std::ofstream(script) << sysv_script(kRecord, standIn); }
  ::chmod(script.c_str(), 0755);
  // Exec'd directly, as the init tools do: the kernel refuses the file, /bin/sh runs it.
  auto run = [&](const std::string& action) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::SpawnOptions options;
    options.path = script;
    options.argv = {script, action};
    options.stdio[1] = base::SpawnFd::Of(fds[1]);
    options.stdio[2] = base::SpawnFd::Of(fds[1]);
    options.shellOnNoExec = true;
    auto child = base::Spawn(options);
    ::close(fds[1]);
    std::string out = base::ReadAll(fds[0], "script").value_or("<unreadable>");
    ::close(fds[0]);
    if (!child) return "<" + child.error().Message() + ">";
    int status = child->Wait();
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " " + out;
  };
  EXPECT_EQ(run("status"), "1 Stopped\n");
  EXPECT_EQ(run("start"), "0 Starting PellonDaemon:\t");
  const std::string pidFile = "/var/run/PellonDaemon.pid";
  ASSERT_TRUE(fs::exists(pidFile));
  EXPECT_EQ(run("status"), "0 Running\n");
  EXPECT_EQ(run("start"), "7 " + pidFile + " still exists...\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Read("/var/log/PellonDaemon.log").find("stand-in up") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(Read("/var/log/PellonDaemon.log").find("stand-in up"), std::string::npos);
  EXPECT_EQ(run("stop").substr(0, 26), "0 Stopping PellonDaemon ..");
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_EQ(run("stop"), "0 Not running\n");
  // $"..." is bash's translated text; a plain /bin/sh prints the "$" too.
  EXPECT_TRUE(run("bogus").ends_with("Usage: " + script + " {start|stop|status|restart}\n"));
}

}  // namespace
}  // namespace morvex::daemon
