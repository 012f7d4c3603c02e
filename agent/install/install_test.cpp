#include "agent/install/install.h"

#include <gtest/gtest.h>

#include <sstream>

#include "service/variants.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::install {
namespace {

using initdoubles::InitDoubles;

class NoWork : public service::Interface {
 public:
  base::Result<void> Start(service::Service&) override { return {}; }
  base::Result<void> Stop(service::Service&) override { return {}; }
};

std::string SelfPath() { return *service::Config().execPath(); }

std::string EscapeBlanks(const std::string& s) { return service::tf().at("cmdEscape")(s); }

// The golden file with @PATH@ replaced by `path`.
std::string Golden(const std::string& name, const std::string& path) {
  auto text = initdoubles::ReadFile(std::string(INSTALL_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  std::string out = text.value_or("");
  for (size_t at; (at = out.find("@PATH@")) != std::string::npos;) out.replace(at, 6, path);
  return out;
}

TEST(ServiceConfigTest, TwoDefinitions) {
  service::Config sd = ServiceConfig(true);
  EXPECT_EQ(sd.Name, "morvex");
  EXPECT_EQ(sd.DisplayName, "Morvex Pellon Service");
  EXPECT_EQ(sd.Description, "Morvex Pellon");
  EXPECT_EQ(sd.Dependencies, (std::vector<std::string>{"After=network-online.target",
                                                       "Wants=network-online.target"}));
  EXPECT_EQ(sd.Option.String("SystemdScript", ""), AgentSystemdScript());
  EXPECT_EQ(sd.Option.String("Restart", ""), "on-failure");
  EXPECT_FALSE(sd.Option.Bool("LogOutput", true));
  EXPECT_FALSE(sd.Option.contains("SysvScript"));

  service::Config sv = ServiceConfig(false);
  EXPECT_EQ(sv.Name, "morvex-service");
  EXPECT_EQ(sv.DisplayName, "Morvex Pellon Service");
  EXPECT_TRUE(sv.Dependencies.empty());
  EXPECT_EQ(sv.Option.String("SysvScript", ""), AgentSysvScript());
  EXPECT_TRUE(sv.Option.Bool("LogOutput", false));
  EXPECT_FALSE(sv.Option.contains("SystemdScript"));
  EXPECT_FALSE(sv.Option.contains("Restart"));

  for (const auto* c : {&sd, &sv}) {
    EXPECT_TRUE(c->UserName.empty() && c->Arguments.empty() && c->Executable.empty() &&
                c->WorkingDirectory.empty() && c->ChRoot.empty());
  }
}

// Every file the agent's definitions can produce, whichever family the wrapper chooses.
class AgentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = InitDoubles::Create();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    probes_.initctl = doubles_->BinDir() + "/initctl";
  }
  base::Result<std::string> Render(int family, const service::Config& config) {
    auto s = service::LinuxSystems(probes_)[family]->New(program_, config);
    if (!s) return base::Fail(s.error());
    if (auto* sd = dynamic_cast<service::systemd*>(s->get())) return sd->Render();
    if (auto* up = dynamic_cast<service::upstart*>(s->get())) return up->Render();
    return dynamic_cast<service::sysv*>(s->get())->Render();
  }

  NoWork program_;
  service::Probes probes_;
  std::unique_ptr<InitDoubles> doubles_;
};

TEST_F(AgentFilesTest, Goldens) {
  doubles_->Respond("systemctl", {"--version"}, "systemd 237\n+PAM\n");
  doubles_->Respond("initctl", {"--version"}, "initctl (upstart 1.12.1)\n");
  const service::Config sd = ServiceConfig(true), sv = ServiceConfig(false);
  struct Case {
    const char* golden;
    int family;
    const service::Config* config;
    bool escaped;
  };
  const Case cases[] = {
      {"agent_unit.golden", 0, &sd, true},
      // The probe saw no systemd but the wrapper chose it: the built-in unit.
      {"agent_unit_without_probe.golden", 0, &sv, true},
      {"agent_sysv.golden", 2, &sv, false},
      // The probe saw systemd but the wrapper chose SysV: the built-in script.
      {"builtin_sysv_morvex.golden", 2, &sd, false},
      {"agent_upstart.golden", 1, &sv, false},
  };
  for (const auto& c : cases) {
    auto text = Render(c.family, *c.config);
    ASSERT_TRUE(text.has_value()) << c.golden << ": " << text.error().Message();
    EXPECT_EQ(*text, Golden(c.golden, c.escaped ? EscapeBlanks(SelfPath()) : SelfPath()))
        << c.golden;
  }
}

class RunServiceActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = InitDoubles::Create();
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    service::Probes probes;
    probes.systemdRunDir = "/";  // exists: systemd is chosen
    service::ChooseSystem(service::LinuxSystems(probes));
  }

  NoWork program_;
  std::unique_ptr<InitDoubles> doubles_;
};

// Only actions that touch no file here; install and remove run in the end-to-end test.
TEST_F(RunServiceActionTest, SuccessLinesAndWrappedFailures) {
  struct Case {
    const char* action;
    const char* tool;  // the call the action makes
    const char* ok;
    const char* failed;
  };
  const Case cases[] = {
      {"start", "start morvex.service", "start pellon ok\n", "start pellon failed: exit status 5"},
      {"stop", "stop morvex.service", "stop pellon ok\n", "stop pellon failed: exit status 5"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto r = RunServiceAction(c.action, program_, true, out);
    ASSERT_TRUE(r.has_value()) << c.action << ": " << r.error().Message();
    EXPECT_EQ(out.str(), c.ok);
    EXPECT_EQ(doubles_->Calls().back(), std::string("systemctl ") + c.tool);

    std::string tool = c.tool;
    std::vector<std::string> args = {tool.substr(0, tool.find(' ')),
                                     tool.substr(tool.find(' ') + 1)};
    doubles_->Respond("systemctl", args, "", 5);
    std::ostringstream failedOut;
    auto failed = RunServiceAction(c.action, program_, true, failedOut);
    ASSERT_FALSE(failed.has_value()) << c.action;
    EXPECT_EQ(failed.error().Message(), c.failed);
    EXPECT_EQ(failedOut.str(), "");
  }
}

TEST_F(RunServiceActionTest, UnknownActionAndNoFamily) {
  std::ostringstream out;
  auto unknown = RunServiceAction("restart", program_, true, out);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown service action \"restart\"");

  service::ChooseSystem({});
  auto none = RunServiceAction("install", program_, true, out);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "new service error No service system detected.");
  EXPECT_TRUE(none.error().Is(service::ErrNoServiceSystemDetected()));
  EXPECT_TRUE(doubles_->Calls().empty());
}

}  // namespace
}  // namespace morvex::install
