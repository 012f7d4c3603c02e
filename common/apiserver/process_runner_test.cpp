#include "common/apiserver/process_runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/apiserver/provider_children.h"
#include "common/apiserver/test_fixture.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using testutil::InstallTree;

// Gone, or dead and waiting to be reaped by whoever inherited it.
bool IsGoneOrZombie(pid_t pid) {
  std::string stat = InstallTree::Read("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body, unsigned mode = 0755) {
    auto path = tree_.D() / "config" / name;
    InstallTree::Write(path, "#!/bin/sh\n" + body, mode);
    return path.string();
  }
  InstallTree tree_;
};

TEST_F(ProcessRunnerTest, CapturesBothStreamsWithNoInputAndTheCallersEnvironment) {
  testutil::EnvGuard env;
  env.Set("MORVEX_RUNNER_TEST", "from-parent");
  auto path =
      Script("p", "printf 'out:%s' \"$MORVEX_RUNNER_TEST\"; cat; printf 'err:%s' \"$#\" >&2\n");
  auto run = RunProgram(path, std::chrono::seconds(30), 1 << 20);
  ASSERT_FALSE(run.err) << run.err->Message();
  EXPECT_EQ(run.stdoutText, "out:from-parent");
  EXPECT_EQ(run.stderrText, "err:0");
}

TEST_F(ProcessRunnerTest, InheritableDescriptorsOfTheCallerAreNotPassedOn) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  auto path = Script("p", "ls /proc/self/fd | sort -n | tr '\\n' ' '\n");
  auto run = RunProgram(path, std::chrono::seconds(30), 1 << 20);
  ::close(leaked);
  ASSERT_FALSE(run.err) << run.err->Message();
  // 0, 1, 2 and the descriptor ls itself has open on /proc/self/fd.
  EXPECT_EQ(run.stdoutText, "0 1 2 3 ");
}

TEST_F(ProcessRunnerTest, FailedRuns) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"exit status", "echo partial; exit 3\n", "exit status 3"},
      {"killed by a signal", "kill -TERM $$\n", "signal: Terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunProgram(Script("p", c.body), std::chrono::seconds(30), 1 << 20);
    ASSERT_TRUE(run.err);
    EXPECT_EQ(run.err->Message(), c.wantError);
  }
  auto missing =
      RunProgram((tree_.D() / "config" / "none").string(), std::chrono::seconds(30), 1 << 20);
  ASSERT_TRUE(missing.err);
  EXPECT_THAT(missing.err->Message(), HasSubstr("fork/exec "));
  EXPECT_THAT(missing.err->Message(), HasSubstr("No such file or directory"));
}

TEST_F(ProcessRunnerTest, AProgramThatHangsIsKilledWithItsGroup) {
  // The program and a child of its own both hold the output open and never end.
  auto pidFile = tree_.D() / "child.pid";
  auto path = Script("p", "sleep 1000 & echo $! > " + pidFile.string() + "\nsleep 1000\n");
  auto run = RunProgram(path, std::chrono::milliseconds(300), 1 << 20);
  ASSERT_TRUE(run.err);
  EXPECT_THAT(run.err->Message(), HasSubstr("did not finish within 0.3 s and was killed"));
  pid_t child = std::stoi(InstallTree::Read(pidFile));
  EXPECT_TRUE(testutil::WaitFor([&] { return IsGoneOrZombie(child); }))
      << "the program's own child was left running";
}

TEST_F(ProcessRunnerTest, StoppingTheAgentEndsRunningProgramsWithTheirGroupsAndLaterOnes) {
  auto pidFile = tree_.D() / "child.pid";
  auto path = Script("p", "sleep 1000 & echo $! > " + pidFile.string() + "\nsleep 1000\n");
  ProgramRun run;
  std::thread runner([&] { run = RunProgram(path, std::chrono::minutes(10), 1 << 20); });
  ASSERT_TRUE(testutil::WaitFor([&] { return !InstallTree::Read(pidFile).empty(); }));
  pid_t child = std::stoi(InstallTree::Read(pidFile));

  KillProviderChildren();
  runner.join();  // would take ten minutes without the stop
  ASSERT_TRUE(run.err);
  EXPECT_THAT(run.err->Message(), HasSubstr("signal: Killed"));
  EXPECT_TRUE(testutil::WaitFor([&] { return IsGoneOrZombie(child); }))
      << "the program's own child was left running";

  // A program started after the stop does not run on either.
  auto later = RunProgram(path, std::chrono::minutes(10), 1 << 20);
  ASSERT_TRUE(later.err);
  internal::ResetProviderChildrenForTest();
}

TEST_F(ProcessRunnerTest, OutputBeyondTheCapEndsTheRun) {
  auto path = Script("p", "while :; do echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; done\n");
  auto run = RunProgram(path, std::chrono::seconds(30), 64 * 1024);
  ASSERT_TRUE(run.err);
  EXPECT_THAT(run.err->Message(), HasSubstr("printed more than 65536 bytes and was killed"));
  EXPECT_EQ(run.stdoutText.size(), 64u * 1024);
}

TEST_F(ProcessRunnerTest, OnlyProgramsOfRootOrThisUserThatOthersCannotChangeAreTrusted) {
  struct Case {
    const char* name;
    unsigned mode;
    int owner;  // -1: leave as created
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"owner only may write", 0755, -1, ""},
      {"read-only", 0500, -1, ""},
      {"group may write", 0775, -1, "is writable by group or others (mode 0775)"},
      {"others may write", 0757, -1, "is writable by group or others (mode 0757)"},
      {"another owner", 0755, 4242, "is owned by uid 4242"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner >= 0 && ::geteuid() != 0) continue;  // only root can give files away
    auto path = Script("p", "exit 0\n", c.mode);
    if (c.owner >= 0) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    auto trusted = CheckProgramTrusted(path);
    if (c.wantError.empty()) {
      EXPECT_TRUE(trusted) << trusted.error().Message();
    } else {
      ASSERT_FALSE(trusted);
      EXPECT_THAT(trusted.error().Message(), HasSubstr(c.wantError));
    }
    std::filesystem::remove(path);
  }
  auto dir = CheckProgramTrusted((tree_.D()).string());
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(), HasSubstr("is not a regular file"));
}

}  // namespace
}  // namespace morvex::apiserver
