// The root command line in this process, with the register hook replaced: what reaches
// the hook and what the process-wide switches become.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "agent/rootcmd.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"

namespace morvex::agent {
namespace {

namespace fs = std::filesystem;

// One command line per process: parsing marks the process-wide flag objects.
TEST(RootModesTest, RegisterReceivesOptionsAndTagsInOrder) {
  std::string pattern = (fs::temp_directory_path() / "rootcmd_modes.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;

  std::optional<RegisterRequest> got;
  GetRootModes().Register = [&](const RegisterRequest& request) {
    got = request;
    return true;
  };

  std::ostringstream out;
  cli::Context ctx(std::make_shared<cli::FlagSet>(), nullptr, &out);
  cli::Command& root = rootCmd();
  ctx.EnterCommand(root);
  ASSERT_FALSE(util::IsVerboseMode());
  root.Execute(ctx, {"-L", dir, "--verbose", "-r", "-R", "cn-test", "--ActivationCode=code", "-I",
                     "act-id", "-N", "my host", "-m", "hybrid", "-T", "a=b", "c=", "--tag", "=d"});

  ASSERT_TRUE(got);
  EXPECT_EQ(got->Region, "cn-test");
  EXPECT_EQ(got->Code, "code");
  EXPECT_EQ(got->Id, "act-id");
  EXPECT_EQ(got->Name, "my host");
  EXPECT_EQ(got->NetworkMode, "hybrid");
  EXPECT_TRUE(got->NeedRestart);
  std::vector<std::pair<std::string, std::string>> tags;
  for (const auto& tag : got->Tags) tags.emplace_back(tag.Key, tag.Value);
  EXPECT_THAT(tags, ::testing::ElementsAre(std::pair<std::string, std::string>{"a", "b"},
                                           std::pair<std::string, std::string>{"c", ""},
                                           std::pair<std::string, std::string>{"", "d"}));
  EXPECT_EQ(out.str(), "");

  // --verbose sets the switch; --LogPath moves the log into D/log and the task scripts
  // into D itself.
  EXPECT_TRUE(util::IsVerboseMode());
  EXPECT_EQ(pathutil::GetScriptPath().value_or(""), dir);
  EXPECT_EQ(pathutil::GetLogPath().value_or(""), dir + "/log");
  EXPECT_TRUE(fs::is_directory(dir + "/log"));
  fs::remove_all(dir);
}

// Which mode a command line picks, first match winning: each case runs in a process of its
// own (ctest runs every test alone), with every hook recording instead of acting.
struct ModeCase {
  std::vector<std::string> args;
  std::string mode;
};

class RootModesPrecedenceTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RootModesPrecedenceTest, PicksOneMode) {
  std::string pattern = (fs::temp_directory_path() / "rootcmd_modes.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;

  std::vector<std::string> called;
  RootModes& modes = GetRootModes();
  modes.Register = [&](const RegisterRequest&) {
    called.push_back("register");
    return true;
  };
  modes.UnRegister = [&] {
    called.push_back("deregister");
    return true;
  };
  modes.Daemonize = [&] {
    called.push_back("daemon");
    // Daemonize returns only on failure; the mode then ends the process, so stop here.
    throw std::runtime_error("daemon called");
    return base::Error("unreachable");
  };
  modes.ServiceAction = [&](std::string_view action, std::ostream&) -> base::Result<void> {
    called.push_back(std::string(action));
    return {};
  };

  std::ostringstream out;
  cli::Context ctx(std::make_shared<cli::FlagSet>(), nullptr, &out);
  cli::Command& root = rootCmd();
  ctx.EnterCommand(root);
  std::vector<std::string> args = {"-L", dir};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  try {
    root.Execute(ctx, args);
  } catch (const std::runtime_error&) {
  }
  if (GetParam().mode == "version") {
    EXPECT_THAT(called, ::testing::IsEmpty());  // the version is printed instead
  } else {
    EXPECT_THAT(called, ::testing::ElementsAre(GetParam().mode));
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RootModesPrecedenceTest,
    ::testing::Values(
        ModeCase{{"-v", "--register"}, "version"}, ModeCase{{"--githash", "-v"}, "version"},
        ModeCase{{"-r", "-T", "a=b", "c=d", "-R", "cn-test", "-u"}, "register"},
        ModeCase{{"-u", "--daemon"}, "deregister"}, ModeCase{{"--daemon", "--stop"}, "daemon"},
        ModeCase{{"--stop", "--remove"}, "stop"}, ModeCase{{"--remove", "--install"}, "remove"},
        ModeCase{{"--install", "--start"}, "install"}, ModeCase{{"--start", "-V", "-c"}, "start"},
        ModeCase{{}, "run"}, ModeCase{{"foo"}, "run"}, ModeCase{{"--common"}, "run"}));

}  // namespace
}  // namespace morvex::agent
