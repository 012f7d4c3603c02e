#include "service/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "testing/initdoubles/initdoubles.h"

namespace morvex::service {
namespace {

TEST(RunCommandTest, NonZeroExitKeepsStatusAndOutput) {
  auto r = runCommand("sh", true, {"-c", "echo inactive; echo noise >&2; exit 3"});
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.output, "inactive\n");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "exit status 3");
  ASSERT_NE(r.error->As<ExitStatusDetail>(), nullptr);
  EXPECT_EQ(r.error->As<ExitStatusDetail>()->status, 3);
}

TEST(RunCommandTest, SuccessAndOutputOnlyWhenAsked) {
  auto kept = runCommand("sh", true, {"-c", "printf 'a b'"});
  EXPECT_FALSE(kept.error.has_value());
  EXPECT_EQ(kept.exitStatus, 0);
  EXPECT_EQ(kept.output, "a b");

  auto dropped = runCommand("sh", false, {"-c", "echo hidden"});
  EXPECT_FALSE(dropped.error.has_value());
  EXPECT_EQ(dropped.output, "");
}

TEST(RunCommandTest, ChildEndedBySignal) {
  auto r = runCommand("sh", true, {"-c", "kill -TERM $$"});
  EXPECT_EQ(r.exitStatus, -1);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "signal: terminated");
}

TEST(RunCommandTest, MissingToolIsAStartFailure) {
  auto byName = runCommand("no-such-init-tool", true, {"status"});
  EXPECT_EQ(byName.exitStatus, 0);
  ASSERT_TRUE(byName.error.has_value());
  EXPECT_TRUE(byName.error->Message().starts_with("\"no-such-init-tool\" failed: "))
      << byName.error->Message();

  auto byPath = runCommand("/nonexistent/initctl", true, {"--version"});
  EXPECT_EQ(byPath.exitStatus, 0);
  ASSERT_TRUE(byPath.error.has_value());
  EXPECT_TRUE(byPath.error->Message().starts_with("\"/nonexistent/initctl\" failed: "))
      << byPath.error->Message();
}

TEST(RunCommandTest, LargeStandardErrorDoesNotBlockTheChild) {
  // More than a pipe holds on both streams at once.
  auto r = runCommand("sh", true,
                      {"-c",
                       "i=0; while [ $i -lt 3000 ]; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                       "echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done"});
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.output.size(), 3000u * 33u);
}

TEST(RunCommandTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  struct sigaction ign {
  }, oldAct{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &oldAct);

  auto r = runCommand("sh", true, {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});

  sigaction(SIGHUP, &oldAct, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.error.has_value()) << r.error->Message();
  EXPECT_NE(r.output.find("SigBlk:\t0000000000000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("SigIgn:\t0000000000000000"), std::string::npos) << r.output;
}

TEST(LookPathTest, SearchesAbsoluteEntriesOnly) {
  auto doubles = initdoubles::InitDoubles::Create({"systemctl"});
  ASSERT_TRUE(doubles.has_value()) << doubles.error().Message();
  auto found = LookPath("systemctl");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (*doubles)->BinDir() + "/systemctl");
  EXPECT_EQ(*LookPath("./relative/tool"), "./relative/tool");

  // A relative entry ("." here, the double's directory) is not searched.
  std::string saved = getenv("PATH");
  ASSERT_EQ(chdir((*doubles)->BinDir().c_str()), 0);
  setenv("PATH", ".:", 1);
  EXPECT_FALSE(LookPath("systemctl").has_value());
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(chdir("/"), 0);
}

TEST(QuoteTest, EscapesLikeAnErrorText) {
  EXPECT_EQ(Quote("systemctl"), "\"systemctl\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace morvex::service
