// The list-containers subcommand end to end: the real morvex-service in a temporary install
// tree (testing/agentrun) whose plug-in database names a shell script as the container
// commander. Needs root; skips itself elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/pathutil/pathutil.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_info.h"
#include "testing/agentrun/agentrun.h"
#include "testing/process/run_program.h"

namespace morvex::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Outcome = testing_process::Outcome;

constexpr const char* kCommander = "VYQ-FYX-ContainerCommander";

// Prints each argument on a line of its own, one line on standard error and what it reads,
// then ends as FAKE_END says: an exit status, or "kill" for SIGKILL.
constexpr const char* kScript = R"(#!/bin/sh
for a in "$@"; do printf '[%s]\n' "$a"; done
echo "to stderr" >&2
cat
if [ "$FAKE_END" = kill ]; then kill -9 $$; fi
exit "${FAKE_END:-0}"
)";

class ListContainersE2ETest : public agentrun::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    // The plug-in library writes the tree's database from here.
    pathutil::SetExecutablePathForTest(Exe().string());
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    AgentTest::TearDown();
  }

  fs::path Script() const { return root_ / "P" / "plugin" / kCommander / "1.2.3" / "bin" / "lc"; }
  // Records the commander with its executable, written unless withExecutable is off.
  void InstallCommander(bool withExecutable = true) {
    if (withExecutable) {
      fs::create_directories(Script().parent_path());
      std::ofstream(Script()) << kScript;
      fs::permissions(Script(), fs::perms(0755));
    }
    vyqpluginmanager::PluginInfo p;
    p.Name = kCommander;
    p.Version = "1.2.3";
    p.RunPath = "bin/lc";
    p.OSType = "linux";
    p.SetPluginType(vyqpluginmanager::kPluginTypeCommander);
    p.CommanderInfo = {"lc.pid", "unix", "lc.sock", "v1"};
    ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));
  }
  Outcome Run(const std::vector<std::string>& args, const std::string& end = "0") const {
    std::vector<std::string> env;
    for (const auto& [k, v] : Env()) env.push_back(k + "=" + v);
    env.push_back("FAKE_END=" + end);
    // Typed input does not reach the commander: its standard input is the null device.
    return testing_process::RunProgram(Exe().string(), args, env, "typed\n");
  }
};

TEST_F(ListContainersE2ETest, RunsTheCommanderWithTheArgumentsUntouched) {
  InstallCommander();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the script's lines
  };
  const Case cases[] = {
      {{"list-containers", "--all", "-q"}, "[list-containers]\n[--all]\n[-q]\n"},
      {{"list-containers", "-L", "/tmp/x"}, "[list-containers]\n[-L]\n[/tmp/x]\n"},
      {{"list-containers", "--help"}, "[list-containers]\n[--help]\n"},
      {{"list-containers", "help", "a b"}, "[list-containers]\n[help]\n[a b]\n"},
      {{"-h", "list-containers"}, "[list-containers]\n"},
      {{"list-containers"}, "[list-containers]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "to stderr\n");
  }
  // help before the word shows the command's help page and runs nothing.
  Outcome help = Run({"help", "list-containers"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("List containers on the instance"));
  EXPECT_THAT(help.out, Not(HasSubstr("[list-containers]")));

  // Without -L before the word the log is the installation's own.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Sub command start: list-containers"));
  EXPECT_THAT(log, HasSubstr("Plugin[VYQ-FYX-ContainerCommander]: " + Script().string()));
  EXPECT_THAT(log, HasSubstr("Args: [--all -q]"));
  EXPECT_THAT(log, HasSubstr("Args: [-L /tmp/x]"));
}

TEST_F(ListContainersE2ETest, ALogPathBeforeTheWordMovesTheLog) {
  InstallCommander();
  const fs::path dir = root_ / "elsewhere";
  Outcome o = Run({"-L", dir.string(), "list-containers", "ps"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "[list-containers]\n[ps]\n");
  EXPECT_THAT(agentrun::ReadAll(dir / "log" / "morvex_pellon_main.log"),
              HasSubstr("Sub command start: list-containers"));
  EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(ListContainersE2ETest, TheCommandersEndBecomesTheStatus) {
  InstallCommander();
  struct Case {
    std::string end;
    std::string line;  // after the script's output
    int status;
  };
  const Case cases[] = {
      {"3", "exit status 3\n", 3},
      {"kill", "signal: killed\n", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    Outcome o = Run({"list-containers", "x"}, c.end);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "[list-containers]\n[x]\n" + c.line);
    EXPECT_THAT(Log(), HasSubstr("Run plugin[VYQ-FYX-ContainerCommander] failed: " +
                                 c.line.substr(0, c.line.size() - 1)));
  }
}

TEST_F(ListContainersE2ETest, ACommanderThatCannotStartIsAStartError) {
  InstallCommander();
  fs::permissions(Script(), fs::perms(0644));  // there, but not executable
  Outcome o = Run({"list-containers"});
  EXPECT_EQ(o.status, 255);
  EXPECT_THAT(o.out, HasSubstr("ermission denied"));
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(Log(), HasSubstr("Run plugin[VYQ-FYX-ContainerCommander] failed: "));
}

TEST_F(ListContainersE2ETest, NoSuchCommanderLocallyOrOnline) {
  struct Case {
    std::string name;
    bool recordOnly;  // the database names it, its executable is missing
    server::Reply list;
  };
  const Case cases[] = {
      {"the server offers none", false, server::Reply(200, R"({"code": 200, "pluginList": []})")},
      {"the server fails", false, server::Reply(503, "down")},
      {"the executable is missing", true, server::Reply(200, R"({"code": 200, "pluginList": []})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "P" / "plugin");
    if (c.recordOnly) InstallCommander(false);
    server_->SetReply("POST", "/tarsk/api/v1/plugin/list", c.list);
    Outcome o = Run({"list-containers", "--all"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, StartsWith("CommanderNotFound.LoadCommanderFailed: install "
                                  "VYQ-FYX-ContainerCommander from online, "));
    EXPECT_THAT(o.out, HasSubstr(". VYQ-FYX-ContainerCommander not found\n"));
    EXPECT_EQ(o.err, "");
  }
  EXPECT_FALSE(server_->RequestsTo("/tarsk/api/v1/plugin/list").empty());
}

}  // namespace
}  // namespace morvex::agent
