// Service files and tool calls of the three variants, with doubles of the init tools on
// PATH. Installing into the real service directories is tested in install_ns_test.cpp.
#include "service/variants.h"

#include <gtest/gtest.h>

#include "service/service.h"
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

class VariantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = InitDoubles::Create();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    probes_.initctl = doubles_->BinDir() + "/initctl";
    config_.Name = "demo";
    config_.Executable = "/opt/demo/bin/demo";
  }

  template <typename T>
  std::unique_ptr<T> Make(int family) {
    auto s = LinuxSystems(probes_)[family]->New(program_, config_);
    EXPECT_TRUE(s.has_value());
    return std::unique_ptr<T>(dynamic_cast<T*>(s->release()));
  }
  std::unique_ptr<systemd> Systemd() { return Make<systemd>(0); }
  std::unique_ptr<upstart> Upstart() { return Make<upstart>(1); }
  std::unique_ptr<sysv> Sysv() { return Make<sysv>(2); }

  // A machine without the real tools (the doubles restore PATH when they go).
  void OnlyDoublesOnPath() { setenv("PATH", doubles_->BinDir().c_str(), 1); }

  NoWork program_;
  Config config_;
  Probes probes_;
  std::unique_ptr<InitDoubles> doubles_;
};

TEST_F(VariantsTest, SystemdUnitGoldens) {
  doubles_->Respond("systemctl", {"--version"}, "systemd 252 (252.19-1~deb12u1)\n+PAM +AUDIT\n");
  auto minimal = Systemd()->Render();
  ASSERT_TRUE(minimal.has_value()) << minimal.error().Message();
  EXPECT_EQ(*minimal, Golden("builtin_unit_minimal.golden"));

  config_.Description = "Demo service";
  config_.Arguments = {"-c", "say \"hi\""};
  config_.Dependencies = {"After=network.target"};
  config_.WorkingDirectory = "/var/lib/demo dir";
  config_.ChRoot = "/srv/root";
  config_.UserName = "demo";
  config_.Option["ReloadSignal"] = "HUP";
  config_.Option["PIDFile"] = "/run/demo.pid";
  config_.Option["LimitNOFILE"] = 4096;
  config_.Option["SuccessExitStatus"] = "143";
  config_.Option["Restart"] = "on-failure";
  config_.Option["LogOutput"] = true;
  auto full = Systemd()->Render();
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(*full, Golden("builtin_unit_full.golden"));
}

TEST_F(VariantsTest, SystemdOutputFilesFollowItsVersion) {
  config_.Option["LogOutput"] = true;
  struct Case {
    const char* name;
    std::string versionOutput;
    int status;
    bool outputFiles;
  };
  const Case cases[] = {
      {"systemd 219", "systemd 219\n+PAM\n", 0, false},
      {"systemd 235", "systemd 235\n", 0, false},
      {"systemd 236", "systemd 236\n", 0, true},
      {"systemd 237", "systemd 237\n", 0, true},
      {"query fails", "systemd 219\n", 1, true},
      {"no version in the output", "something else\n", 0, true},
      {"digits too long for a number", "systemd 99999999999999999999999\n", 0, true},
  };
  for (const auto& c : cases) {
    doubles_->Respond("systemctl", {"--version"}, c.versionOutput, c.status);
    auto unit = Systemd()->Render();
    ASSERT_TRUE(unit.has_value()) << c.name;
    std::string want = c.outputFiles ? "ExecStart=/opt/demo/bin/demo\n\n\n\n\n\n"
                                       "StandardOutput=file:/var/log/demo.out\n"
                                       "StandardError=file:/var/log/demo.err\n\nRestart=always\n"
                                     : "ExecStart=/opt/demo/bin/demo\n\n\n\n\n\n\n\n"
                                       "Restart=always\n";
    EXPECT_NE(unit->find(want), std::string::npos) << c.name << "\n" << *unit;
  }
}

TEST_F(VariantsTest, SystemdEscapesBlanksInThePath) {
  config_.Executable = "/opt/morvex pellon/agent";
  auto unit = Systemd()->Render();
  ASSERT_TRUE(unit.has_value());
  EXPECT_NE(unit->find("\nConditionFileIsExecutable=/opt/morvex\\x20pellon/agent\n"),
            std::string::npos);
  EXPECT_NE(unit->find("\nExecStart=/opt/morvex\\x20pellon/agent\n"), std::string::npos);
}

TEST_F(VariantsTest, SystemdCustomTemplateAndRelativeExecutable) {
  config_.Option["SystemdScript"] = std::string("{{.Name}} {{.Path}} {{.Restart}}\n");
  config_.Executable = "bin/../bin/demo";
  ASSERT_EQ(chdir("/tmp"), 0);
  auto unit = Systemd()->Render();
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit, "demo /tmp/bin/demo always\n");

  config_.Option["SystemdScript"] = std::string("{{.Nope}}");
  EXPECT_FALSE(Systemd()->Render().has_value());
}

TEST_F(VariantsTest, SystemdControlCommands) {
  auto s = Systemd();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Stop());
  ASSERT_TRUE(s->Restart());
  EXPECT_EQ(doubles_->Calls(),
            (std::vector<std::string>{"systemctl start demo.service", "systemctl stop demo.service",
                                      "systemctl restart demo.service"}));

  doubles_->Respond("systemctl", {"stop", "demo.service"}, "", 5);
  auto failed = s->Stop();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "exit status 5");

  OnlyDoublesOnPath();
  doubles_->Remove("systemctl");
  auto missing = s->Start();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("\"systemctl\" failed: "));
}

struct StatusCase {
  const char* output;
  int exit;
  std::optional<Status> want;  // nothing: an error
  const char* error;
};

TEST_F(VariantsTest, SystemdStatus) {
  const StatusCase cases[] = {
      {"active\n", 0, Status::StatusRunning, nullptr},
      {"activating\n", 3, Status::StatusRunning, nullptr},
      {"inactive\n", 3, Status::StatusStopped, nullptr},
      {"failed\n", 3, std::nullopt, "service in failed state"},
      {"unknown\n", 4, std::nullopt, "the service is not installed"},
      {"", 0, std::nullopt, "the service is not installed"},
  };
  for (const auto& c : cases) {
    doubles_->Respond("systemctl", {"is-active", "demo"}, c.output, c.exit);
    auto st = Systemd()->Status();
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << c.output << st.error().Message();
      EXPECT_EQ(*st, *c.want) << c.output;
    } else {
      ASSERT_FALSE(st.has_value()) << c.output;
      EXPECT_EQ(st.error().Message(), c.error) << c.output;
    }
  }
  OnlyDoublesOnPath();
  doubles_->Remove("systemctl");
  auto missing = Systemd()->Status();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("\"systemctl\" failed: "));
}

TEST_F(VariantsTest, UpstartVersionDecidesTheStanzas) {
  config_.UserName = "deploy";
  struct Case {
    const char* name;
    std::string output;
    int status;
    bool kill, setuid;
  };
  const Case cases[] = {
      {"0.6.5", "initctl (upstart 0.6.5)\n", 0, false, false},
      {"0.6.6", "initctl (upstart 0.6.6)\n", 0, true, false},
      {"1.4.0", "initctl (upstart 1.4.0)\n", 0, true, false},
      {"1.12.1", "initctl (upstart 1.12.1)\nCopyright\n", 0, true, true},
      {"query fails", "initctl (upstart 0.6.5)\n", 1, true, true},
      {"not upstart", "initctl 2.0\n", 0, true, true},
  };
  for (const auto& c : cases) {
    doubles_->Respond("initctl", {"--version"}, c.output, c.status);
    auto job = Upstart()->Render();
    ASSERT_TRUE(job.has_value()) << c.name;
    EXPECT_EQ(job->find("\nkill signal INT\n") != std::string::npos, c.kill) << c.name;
    EXPECT_EQ(job->find("\nsetuid deploy\n") != std::string::npos, c.setuid) << c.name;
    EXPECT_EQ(job->find("\texec sudo -E -u deploy /opt/demo/bin/demo\n") != std::string::npos,
              !c.setuid)
        << c.name;
  }
  EXPECT_FALSE(getUpstartVersion(probes_.initctl).has_value());
  doubles_->Respond("initctl", {"--version"}, "initctl (upstart 1.12.1)\n");
  EXPECT_EQ(getUpstartVersion(probes_.initctl), (std::array<int, 3>{1, 12, 1}));
}

TEST_F(VariantsTest, UpstartStatusAndCommands) {
  const StatusCase cases[] = {
      {"demo start/running, process 1234\n", 0, Status::StatusRunning, nullptr},
      {"demo stop/waiting\n", 0, Status::StatusStopped, nullptr},
      {"demo stop/waiting\n", 1, Status::StatusStopped, nullptr},
      {"other start/running\n", 0, std::nullopt, "the service is not installed"},
  };
  for (const auto& c : cases) {
    doubles_->Respond("initctl", {"status", "demo"}, c.output, c.exit);
    auto st = Upstart()->Status();
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << c.output;
      EXPECT_EQ(*st, *c.want) << c.output;
    } else {
      ASSERT_FALSE(st.has_value()) << c.output;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  doubles_->ClearCalls();
  auto s = Upstart();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Stop());
  ASSERT_TRUE(s->Restart());
  EXPECT_EQ(doubles_->Calls(), (std::vector<std::string>{"initctl start demo", "initctl stop demo",
                                                         "initctl restart demo"}));
}

TEST_F(VariantsTest, SysvStatusAndCommands) {
  const StatusCase cases[] = {
      {"Running\n", 0, Status::StatusRunning, nullptr},
      {"Stopped\n", 1, std::nullopt, "exit status 1"},
      {"Stopped\n", 0, Status::StatusStopped, nullptr},
      {"something\n", 0, std::nullopt, "the service is not installed"},
  };
  for (const auto& c : cases) {
    doubles_->Respond("service", {"demo", "status"}, c.output, c.exit);
    auto st = Sysv()->Status();
    if (c.want) {
      ASSERT_TRUE(st.has_value()) << c.output;
      EXPECT_EQ(*st, *c.want) << c.output;
    } else {
      ASSERT_FALSE(st.has_value()) << c.output;
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
  doubles_->ClearCalls();
  auto s = Sysv();
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Stop());
  ASSERT_TRUE(s->Restart());
  EXPECT_EQ(doubles_->Calls(),
            (std::vector<std::string>{"service demo start", "service demo stop",
                                      "service demo stop", "service demo start"}));

  // A failing stop ends the restart before the start.
  doubles_->ClearCalls();
  doubles_->Respond("service", {"demo", "stop"}, "", 1);
  auto restarted = s->Restart();
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().Message(), "exit status 1");
  EXPECT_EQ(doubles_->Calls(), (std::vector<std::string>{"service demo stop"}));
}

TEST_F(VariantsTest, UserServicesAreRefusedBySysvAndUpstart) {
  config_.Option["UserService"] = true;
  for (auto r : {Sysv()->Install(), Sysv()->Uninstall()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "User services are not supported on SystemV.");
  }
  for (auto r : {Upstart()->Install(), Upstart()->Uninstall()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "User services are not supported on Upstart.");
  }
  EXPECT_TRUE(doubles_->Calls().empty());
}

}  // namespace
}  // namespace morvex::service
