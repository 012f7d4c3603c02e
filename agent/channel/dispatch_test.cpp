#include "agent/channel/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/kickvmhandle/kickvmhandle.h"
#include "common/util/http_test_support.h"

namespace morvex::channel {
namespace {

using Calls = std::vector<std::string>;

struct Recorder {
  std::mutex mu;
  Calls calls;
  std::atomic<bool> critical{false};
  std::optional<checknet::CheckReport> report;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  Calls Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class FlagUpdate final : public kickvmhandle::UpdateControl {
 public:
  explicit FlagUpdate(Recorder& r) : r_(r) {}
  bool CriticalActionRunning() override { return r_.critical; }
  base::Result<void> updateWithLocalDir(const std::string&, const std::string&) override {
    return {};
  }
  base::Result<void> UpgradeWithLocalDir(const std::string&, const std::string&) override {
    return {};
  }
  bool IsErrUpdateIsDisabled(const base::Error&) override { return false; }
  void TriggerUpdateCheck() override {}

 private:
  Recorder& r_;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedKick_ = kickvmhandle::GetHooks();
    savedDispatch_ = GetDispatchHooks();
    log::GetLogger().SetOutput(log_);
    auto k = kickvmhandle::DefaultHooks();
    k.fetch = [this](bool fromKick, const std::string& id, int type) {
      rec_.Add("fetch " + std::to_string(fromKick) + " " + id + " " + std::to_string(type));
    };
    k.setQzuToken = [this](const log::FieldLogger&, const std::string& key, const std::string& v) {
      rec_.Add("setQzuToken " + key + " " + v);
    };
    k.run = [this](const std::string& p, const std::vector<std::string>&, int) {
      rec_.Add("run " + p);
      return base::Result<void>{};
    };
    k.go = [this](std::function<void()> f) {
      rec_.Add("go");
      f();
    };
    k.update = std::make_shared<FlagUpdate>(rec_);
    kickvmhandle::SetHooks(k);
    DispatchHooks d;
    d.unRegister = [this](bool restart) { rec_.Add("unRegister " + std::to_string(restart)); };
    d.shutdown = [this](bool reboot) { rec_.Add("shutdown " + std::to_string(reboot)); };
    d.recentReport = [this] { return std::exchange(rec_.report, std::nullopt); };
    SetDispatchHooks(d);
  }
  void TearDown() override {
    kickvmhandle::SetHooks(savedKick_);
    SetDispatchHooks(savedDispatch_);
  }

  kickvmhandle::Hooks savedKick_;
  DispatchHooks savedDispatch_;
  Recorder rec_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

struct Case {
  std::string message;
  std::string reply;
  Calls calls{};
  bool critical = false;
};

TEST_F(DispatchTest, WebsocketKicks) {
  const std::vector<Case> cases = {
      {"kick_vm", "accept:kick_vm", {"go", "fetch 1  0"}},
      {"kick_vm task run t-1", "accept:kick_vm task run t-1", {"go", "go", "fetch 1 t-1 0"}},
      {"kick_vm task jump t-1", "unknow:kick_vm task jump t-1"},
      {"", "unknow:"},
      {"kick_vm  task run t-1", "unknow:kick_vm  task run t-1"},
      {"KICK_VM", "unknow:KICK_VM"},
      {"kick_vm Task run t-1", "unknow:kick_vm Task run t-1"},
      {"kick_vm task run", "accept:kick_vm task run", {"go"}},
      {"kick_vm noop", "accept:kick_vm noop", {"go"}},
      {"kick_vm verify c0de", "accept:kick_vm verify c0de", {"go", "setQzuToken code c0de"}},
      {"kick_vm agent deregister", "unknow:kick_vm agent deregister", {"unRegister 1"}},
      {"x kick_vm agent deregister now", "unknow:x kick_vm agent deregister now", {"unRegister 1"}},
      {"kick_vm agent stop", "accept:kick_vm agent stop", {"go", "run morvex-service"}},
      {"kick_vm", "reject:kick_vm", {}, true},
      {"kick_vm agent deregister", "reject:kick_vm agent deregister", {}, true},
      {"kick_vm task run t-1", "reject:kick_vm task run t-1", {}, true},
      {"hello", "reject:hello", {}, true},
  };
  for (const auto& c : cases) {
    rec_.critical = c.critical;
    EXPECT_EQ(OnRecvMsg(c.message, kChannelWebsocket), c.reply) << c.message;
    EXPECT_EQ(rec_.Take(), c.calls) << c.message;
  }
}

TEST_F(DispatchTest, VirtioCommands) {
  const std::string kickOk = R"({"return":{"cmd_output":"execute kick_vm success","result":8})";
  const std::string invalidCmd = R"({"return":{"cmd_output":"invalid command","result":6}})";
  const std::string busy = R"({"return":{"cmd_output":"agent is busy","result":7}})";
  auto cmd = [](const std::string& line) {
    return R"({"execute":"guest-command","arguments":{"cmd":")" + line + R"("}})";
  };
  auto invalid = [](const std::string& desc) { return BuildInvalidRet(desc); };
  const std::vector<Case> cases = {
      {"hello", invalid("invalid json1")},
      {"{} {}", invalid("invalid json1")},
      {"", invalid("invalid json1")},
      {R"({"execute":"guest-sync","arguments":{"id":42}})", R"({"return":42})"},
      {R"({"execute":"guest-sync"})", R"({"return":0})"},
      {R"({"execute":"guest-sync","arguments":{"id":-9223372036854775808}})",
       R"({"return":-9223372036854775808})"},
      {R"({"execute":"guest-sync","arguments":{"id":"42"}})", ""},
      {R"({"execute":"guest-sync","arguments":{"id":1.5}})", ""},
      {cmd("kick_vm"), kickOk + "}", {"go", "fetch 1  0"}},
      {cmd("kick_vm task run t-1"), kickOk + "}", {"go", "go", "fetch 1 t-1 0"}},
      {cmd("kick_vm task jump 1"), invalidCmd},
      {cmd("kick_vm agent deregister"), invalidCmd},
      {cmd("kick_vm"), busy, {}, true},
      {R"({"execute":"guest-command","arguments":{"cmd":5}})", "", {}, true},
      {R"({"execute":"guest-command","arguments":[]})", ""},
      {R"({"execute":"guest-shutdown","arguments":{"mode":"powerdown"}})",
       R"({"return":{"cmd_output":"execute command success","result":8}})",
       {"shutdown 0"}},
      {R"({"execute":"guest-shutdown","arguments":{"mode":"reboot"}})",
       R"({"return":{"cmd_output":"execute command success","result":8}})",
       {"shutdown 1"}},
      {R"({"execute":"guest-shutdown","arguments":{"mode":"halt"}})",
       invalid("invalid guest-shutdown command")},
      {R"({"execute":"guest-shutdown"})", invalid("invalid guest-shutdown command")},
      {R"({"execute":"guest-shutdown","arguments":{"mode":1}})", ""},
      {R"({"execute":"guest-info"})", invalid("invalid command")},
      {R"({"execute":5})", invalid("invalid command")},
      {R"({})", invalid("invalid command")},
      {R"([1,2])", invalid("invalid command")},
  };
  for (const auto& c : cases) {
    rec_.critical = c.critical;
    std::string reply = OnRecvMsg(c.message, kChannelGshell);
    if (c.reply.empty()) {
      // A decode error: the prefix of its kind, the decoder's own words after it.
      const std::string desc = c.message.find("guest-sync") != std::string::npos ? "invalid json: "
                               : c.message.find("guest-command") != std::string::npos
                                   ? "invalid guest-command json: "
                                   : "invalid guest-shutdown command: ";
      EXPECT_EQ(reply.rfind(R"({"error":{"class":"GenericError","desc":")" + desc, 0), 0u)
          << c.message << " -> " << reply;
    } else {
      EXPECT_EQ(reply, c.reply) << c.message;
    }
    EXPECT_EQ(rec_.Take(), c.calls) << c.message;
  }
  // Any channel type but 2 speaks JSON.
  EXPECT_EQ(OnRecvMsg("kick_vm", 0), invalid("invalid json1"));
}

TEST_F(DispatchTest, NetcheckResultRidesOnAcceptedCommands) {
  checknet::CheckReport report;
  report.Result = 3;
  report.FinishedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  rec_.report = report;
  const std::string kick = R"({"execute":"guest-command","arguments":{"cmd":"kick_vm"}})";
  EXPECT_EQ(OnRecvMsg(kick, kChannelGshell),
            R"({"return":{"cmd_output":"execute kick_vm success",)"
            R"("netcheck":{"result":3,"timestamp":1700000000},"result":8}})");
  EXPECT_EQ(OnRecvMsg(kick, kChannelGshell),
            R"({"return":{"cmd_output":"execute kick_vm success","result":8}})");
}

// A message from outside is logged cut short, with its length; a verify code is masked
// before the cut.
TEST_F(DispatchTest, AHugeKickLeavesAShortLogLine) {
  const std::string big(4 << 20, 'x');
  struct Case {
    std::string message, logged;
  } cases[] = {
      {"kick_vm task run " + big, "kick msg:kick_vm task run xxx"},
      {"kick_vm verify " + big, "kick msg:kick_vm verify\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    log_->Clear();
    (void)OnRecvMsg(c.message, kChannelWebsocket);
    const std::string text = log_->Text();
    EXPECT_LT(text.size(), 1024u) << text.substr(0, 1024);
    EXPECT_NE(text.find(c.logged), std::string::npos) << text.substr(0, 1024);
    EXPECT_NE(text.find("length=" + std::to_string(c.message.size())), std::string::npos)
        << text.substr(0, 1024);
  }
}

TEST_F(DispatchTest, VerifyCodeNeverLogged) {
  EXPECT_EQ(OnRecvMsg("kick_vm verify s3cret-code", kChannelWebsocket),
            "accept:kick_vm verify s3cret-code");
  EXPECT_EQ(
      OnRecvMsg(
          R"({"execute": "guest-command", "arguments": {"cmd": "kick_vm verify s3cret-code x"}})",
          kChannelGshell),
      R"({"return":{"cmd_output":"execute kick_vm success","result":8}})");
  EXPECT_EQ(rec_.Take(),
            (Calls{"go", "setQzuToken code s3cret-code", "go", "setQzuToken code s3cret-code"}));
  EXPECT_EQ(log_->Text().find("s3cret"), std::string::npos) << log_->Text();
  EXPECT_EQ(log_->Count("kick msg:kick_vm verify"), 1u) << log_->Text();
  EXPECT_EQ(MaskForLog("kick_vm task run t-1", kChannelWebsocket), "kick_vm task run t-1");
  EXPECT_EQ(MaskForLog("kick_vm verify", kChannelWebsocket), "kick_vm verify");
  // A JSON-shaped kick line on the web socket is still a kick line.
  EXPECT_EQ(MaskForLog(R"({"a":"kick_vm verify x"})", kChannelWebsocket),
            R"({"a":"kick_vm verify)");
  EXPECT_EQ(MaskForLog(R"({"a":"kick_vm verify x"})", kChannelGshell), R"({"a":"kick_vm verify)");
  // The word may come escaped in the JSON text; the command it decodes to is what runs.
  for (const char* escaped : {R"(\u0076erify)", R"(verif\u0079)", R"(\u0076\u0065rify)"}) {
    const std::string cmd =
        std::string(R"({"execute":"guest-command","arguments":{"cmd":"kick_vm )") + escaped +
        R"( s3cret-code"}})";
    EXPECT_EQ(MaskForLog(cmd, kChannelGshell),
              R"({"execute":"guest-command","arguments":{"cmd":"kick_vm verify"}})")
        << escaped;
  }
}

}  // namespace
}  // namespace morvex::channel
