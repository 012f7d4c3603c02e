#include "agent/session/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "agent/session/test_fixture.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::shell {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "morvexshelltest";
constexpr uid_t kUid = 54321;

// Enters the private mount namespace before any thread runs and adds the test user to
// the in-memory /etc, with a home directory under a temporary directory.
class UserEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ns = initdoubles::EnterPrivateMountNamespace();
    if (!ns) {
      reason = ns.error().Message();
      return;
    }
    char tmpl[] = "/tmp/morvex-shell-XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
    home = dir + "/home";
    mkdir(home.c_str(), 0755);
    (void)!chown(home.c_str(), kUid, kUid);
    std::ofstream(std::string("/etc/passwd"), std::ios::app)
        << kUser << ":x:" << kUid << ":" << kUid << "::" << home << ":/bin/sh\n";
    std::ofstream(std::string("/etc/group"), std::ios::app) << kUser << ":x:" << kUid << ":\n";
    ready = true;
  }
  void TearDown() override {
    if (!dir.empty()) (void)!system(("rm -rf " + dir).c_str());
  }
  bool ready = false;
  std::string reason, dir, home;
};

UserEnvironment* env =
    static_cast<UserEnvironment*>(::testing::AddGlobalTestEnvironment(new UserEnvironment));

// Records output frames instead of sending them.
class Recorder final : public channel::ISessionChannel {
 public:
  base::Result<void> Close() override { return {}; }
  std::string GetChannelId() const override { return "abc"; }
  bool IsActive() const override { return true; }
  base::Result<void> Open() override { return {}; }
  base::Result<void> Reconnect() override { return {}; }
  base::Result<void> SendStreamDataMessage(std::string_view data) override {
    if (!data.empty()) sent.emplace_back(data);
    return {};
  }
  std::vector<std::string> sent;
};

TEST(ProcessStdoutDataTest, SendsWholeCharactersOnly) {
  Recorder out;
  std::string held;
  ASSERT_TRUE(ShellPlugin::ProcessStdoutData(out, "ab\xe4\xbd", held));
  EXPECT_EQ(out.sent, std::vector<std::string>{"ab"});
  EXPECT_EQ(held, "\xe4\xbd");
  ASSERT_TRUE(ShellPlugin::ProcessStdoutData(out, "\xa0!", held));
  EXPECT_EQ(out.sent.back(), "\xe4\xbd\xa0!");
  EXPECT_TRUE(held.empty());

  out.sent.clear();
  ASSERT_TRUE(ShellPlugin::ProcessStdoutData(out, "\xe4", held));  // nothing whole yet
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(held, "\xe4");
  held.clear();

  ASSERT_TRUE(ShellPlugin::ProcessStdoutData(out,
                                             "\xff"
                                             "abc",
                                             held));  // a lone bad byte
  ASSERT_TRUE(ShellPlugin::ProcessStdoutData(out, "\xef\xbf\xbd", held));
  EXPECT_EQ(out.sent, (std::vector<std::string>{"\xff"
                                                "abc",
                                                "\xef\xbf\xbd"}));
  EXPECT_TRUE(held.empty());
}

TEST(ShellPluginTest, TheFlowLimitSetsThePause) {
  struct Case {
    int32_t limit;
    int64_t ms;
  } cases[] = {{0, 40},      {204800, 40},  {409600, 20}, {8192, 1000},
               {8192000, 1}, {16384000, 0}, {-1, 40},     {100, 81920}};
  for (const auto& c : cases) {
    EXPECT_EQ(ShellPlugin::NewShellPlugin("abc", "", "", "", c.limit)->SendInterval(), c.ms)
        << c.limit;
  }
}

class ShellSessionTest : public sessiontest::SessionFixture {
 protected:
  void SetUp() override {
    if (!env->ready) GTEST_SKIP() << "needs a private mount namespace: " << env->reason;
    SessionFixture::SetUp();
  }

  std::shared_ptr<ShellPlugin> Plugin(std::string cmd, std::string user = kUser,
                                      int32_t flowLimit = 0) {
    ShellOptions options;
    options.firstReadDelay = 0ms;
    options.sudoersPath = env->dir + "/sudoers";
    return ShellPlugin::NewShellPlugin("abc", std::move(cmd), std::move(user), "", flowLimit,
                                       options);
  }

  std::future<channel::ExecuteResult> Start(const std::shared_ptr<ShellPlugin>& plugin,
                                            channel::ChannelOptions options = {}) {
    std::weak_ptr<ShellPlugin> weak = plugin;
    Open(
        [weak](const message::Message& m) -> base::Result<void> {
          if (auto p = weak.lock()) return p->InputStreamMessageHandler(m);
          return {};
        },
        options);
    return std::async(std::launch::async,
                      [this, plugin] { return plugin->Execute(channel_, flag_); });
  }
};

TEST_F(ShellSessionTest, RunsAsTheUserAndEndsOkOnExit) {
  auto plugin = Plugin("");  // bash
  auto run = Start(plugin);
  OutputUntil("$ ");  // input before the terminal runs is dropped: wait for the prompt
  Input("echo hi; echo \"[$TERM:$HOME:$(id -u):$(id -g):$(pwd)]\"\n");
  std::string want = "[xterm-256color:" + env->home + ":54321:54321:" + env->home + "]";
  EXPECT_NE(OutputUntil(want).find(want), std::string::npos) << output_;
  EXPECT_NE(output_.find("hi"), std::string::npos);
  Input("exit\n");
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto result = run.get();
  EXPECT_EQ(result.code, "Ok");
  EXPECT_FALSE(result.err);
}

TEST_F(ShellSessionTest, AStopEndsItNotified) {
  auto plugin = Plugin("sh");
  auto run = Start(plugin);
  OutputUntil("$ ");
  Input("echo ready\n");
  OutputUntil("ready");
  flag_->Set(base::State::kCompleted);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto result = run.get();
  EXPECT_EQ(result.code, "Notified") << (result.err ? result.err->Message() : "");
}

TEST_F(ShellSessionTest, NoInputEndsItWithTimeout) {
  channel::ChannelOptions options;
  options.watchdogTick = 5ms;
  options.idleTicks = 40;
  auto plugin = Plugin("sh");
  auto run = Start(plugin, options);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().code, "Timeout");
}

TEST_F(ShellSessionTest, ASizeBeforeTheTerminalIsAppliedAndWordsAreSplit) {
  auto plugin = Plugin("sh -c 'stty size; echo a   b; sleep 0.3'");
  message::Message size;
  size.MessageType = message::kSetSize;
  size.Payload = R"({"cols":123,"rows":45})";
  ASSERT_TRUE(plugin->InputStreamMessageHandler(size));
  message::Message early;
  early.MessageType = message::kInputStreamData;
  early.Payload = "dropped";
  ASSERT_TRUE(plugin->InputStreamMessageHandler(early));
  auto run = Start(plugin);
  EXPECT_NE(OutputUntil("a b").find("45 123"), std::string::npos) << output_;
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().code, "Ok");
  EXPECT_EQ(output_.find("dropped"), std::string::npos);
}

// Sizes above what a terminal holds are clamped; a size frame nested too deeply is
// refused at once and leaves the size unset.
TEST_F(ShellSessionTest, SizeFramesAreBounded) {
  std::string nested =
      R"({"cols":90,"rows":30,"x":)" + std::string(2 << 20, '[') + std::string(2 << 20, ']') + "}";
  struct Case {
    std::string payload;
    bool accepted;
    std::string size;  // rows and columns as stty prints them
  } cases[] = {
      {R"({"cols":70000,"rows":45})", true, "45 65535"},
      {R"({"cols":80,"rows":4294967295})", true, "65535 80"},
      {nested, false, "0 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto plugin = Plugin("sh -c 'stty size; echo done; sleep 0.3'");
    message::Message size;
    size.MessageType = message::kSetSize;
    size.Payload = c.payload;
    EXPECT_EQ(bool(plugin->InputStreamMessageHandler(size)), c.accepted);
    auto run = Start(plugin);
    EXPECT_NE(OutputUntil("done").find(c.size + "\r\n"), std::string::npos) << output_;
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get().code, "Ok");
    channel_->Close();
    channel_.reset();
    output_.clear();
  }
}

// A flow limit of 1 bit/s pauses the pump for hours after each frame; a stop still ends
// it at once, and the terminal with it. The pump's thread holds the plug-in while it runs.
TEST_F(ShellSessionTest, AStopEndsAPumpPausedByAFlowLimit) {
  const size_t terminals = sessiontest::OpenTerminals();
  auto plugin = Plugin("sh", kUser, 1);
  EXPECT_EQ(plugin->SendInterval(), 8192000);
  std::weak_ptr<ShellPlugin> held = plugin;
  auto run = Start(plugin);
  OutputUntil("$ ");  // the first frame: the pump pauses after it
  flag_->Set(base::State::kCompleted);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get().code, "Notified");
  plugin.reset();
  EXPECT_TRUE(sessiontest::Eventually([&] { return held.expired(); }, 10s));
  EXPECT_TRUE(
      sessiontest::Eventually([&] { return sessiontest::OpenTerminals() <= terminals; }, 10s));
}

TEST_F(ShellSessionTest, StartFailures) {
  struct Case {
    std::string cmd, user, error;
  } cases[] = {
      {"", "nosuchmorvexuser",
       "failed to start pty since RunAs user nosuchmorvexuser does not exist"},
      {"'unterminated", kUser, "split command content failed: Unterminated single-quoted string"},
      {"no-such-program-morvex", kUser, ""},
  };
  for (const auto& c : cases) {
    auto plugin = Plugin(c.cmd, c.user);
    auto result = plugin->Execute(std::make_shared<Recorder>(), flag_);
    EXPECT_EQ(result.code, "Open_pty_failed") << c.cmd;
    ASSERT_TRUE(result.err) << c.cmd;
    if (!c.error.empty()) {
      EXPECT_EQ(result.err->Message(), c.error);
    }
  }
  // Text of no words is a fault of the start.
  EXPECT_EQ(Plugin("   ")->Execute(std::make_shared<Recorder>(), flag_).code, "Unknown_error");
}

TEST_F(ShellSessionTest, TheDefaultUserIsCreatedWhenMissing) {
  auto doubles = initdoubles::InitDoubles::Create({"useradd"});
  ASSERT_TRUE(doubles);
  auto plugin = Plugin("", "");
  auto result = plugin->Execute(std::make_shared<Recorder>(), flag_);
  // The double made no user, so the start fails after the attempt.
  EXPECT_EQ(result.code, "Open_pty_failed");
  auto calls = (*doubles)->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "useradd -m fyx-pellon-user -s /sbin/nologin");
}

}  // namespace
}  // namespace morvex::shell
