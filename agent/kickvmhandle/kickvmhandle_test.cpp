#include "agent/kickvmhandle/kickvmhandle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "agent/taskengine/session.h"
#include "common/pathutil/pathutil.h"
#include "common/util/http_test_support.h"
#include "testing/initdoubles/initdoubles.h"

namespace morvex::kickvmhandle {
namespace {

// Records what the actions asked for; "a task of its own" runs inline.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  bool disabled = false;  // UpgradeWithLocalDir answers "Updating is disabled"
  std::set<std::string> sessions;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class RecordingUpdate final : public UpdateControl {
 public:
  explicit RecordingUpdate(Recorder& r) : r_(r) {}
  bool CriticalActionRunning() override { return false; }
  base::Result<void> updateWithLocalDir(const std::string& v, const std::string& why) override {
    r_.Add("updateWithLocalDir " + v + " " + why);
    return {};
  }
  base::Result<void> UpgradeWithLocalDir(const std::string& v, const std::string& why) override {
    r_.Add("UpgradeWithLocalDir " + v + " " + why);
    return base::Fail(r_.disabled ? disabled_ : base::Error("no such version"));
  }
  bool IsErrUpdateIsDisabled(const base::Error& e) override { return e.Is(disabled_); }
  void TriggerUpdateCheck() override { r_.Add("TriggerUpdateCheck"); }

 private:
  Recorder& r_;
  base::Error disabled_{"Updating is disabled"};
};

class RecordingSessions final : public SessionRegistry {
 public:
  explicit RecordingSessions(Recorder& r) : r_(r) {}
  bool ContainsTask(const std::string& id) override { return r_.sessions.count(id) > 0; }
  void StopTask(const std::string& id) override { r_.Add("StopTask " + id); }

 private:
  Recorder& r_;
};

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += " " + a;
  return out;
}

class KickHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetHooks();
    log::GetLogger().SetOutput(log_);
    Hooks h = DefaultHooks();
    h.fetch = [this](bool fromKick, const std::string& id, int type) {
      rec_.Add("fetch " + std::to_string(fromKick) + " " + id + " " + std::to_string(type));
    };
    h.run = [this](const std::string& p, const std::vector<std::string>& a, int t) {
      rec_.Add("run " + p + Join(a) + " " + std::to_string(t));
      return base::Result<void>{};
    };
    h.setQzuToken = [this](const log::FieldLogger&, const std::string& k, const std::string& v) {
      rec_.Add("setQzuToken " + k + " " + v);
    };
    h.requestNetcheck = [this](const std::string& t) { rec_.Add("requestNetcheck " + t); };
    h.setNetworkCategory = [this](const std::string& c) { rec_.Add("category " + c); };
    h.invokeCollection = [this](const log::FieldLogger&, const std::string& id) {
      rec_.Add("invokeCollection " + id);
      return checknet::InvokeResult{7, std::nullopt};
    };
    h.currentVersion = [] { return std::string("1.2.3.4"); };
    h.go = [this](std::function<void()> f) {
      rec_.Add("go");
      f();
    };
    h.update = std::make_shared<RecordingUpdate>(rec_);
    h.sessions = std::make_shared<RecordingSessions>(rec_);
    SetHooks(h);
  }
  void TearDown() override { SetHooks(saved_); }

  // Parses and, when the check passes, runs the line; the calls made.
  std::vector<std::string> Do(const std::string& line, base::Result<void>* result = nullptr) {
    auto h = ParseOption(line);
    EXPECT_TRUE(h && h->CheckAction()) << line;
    if (!h || !h->CheckAction()) return {};
    auto r = h->DoAction();
    if (result) *result = r;
    return rec_.Take();
  }

  Hooks saved_;
  Recorder rec_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

using Calls = std::vector<std::string>;

TEST(ParseOptionTest, Lines) {
  struct Case {
    std::string line;
    std::string kind;  // "" for none
    std::string action{};
    std::vector<std::string> params{};
    bool check = true;
  };
  const std::vector<Case> cases = {
      {"kick_vm task run t-1", "task", "run", {"t-1"}},
      {"kick_vm task run", "task", "run", {}},
      {"kick_vm task run t-1 extra", "task", "run", {"t-1", "extra"}},
      {"kick_vm  task run t-1", ""},
      {"kick_vm task", ""},
      {"kick_vm verify", ""},
      {"kick_vm", ""},
      {"", ""},
      {"kick_vm verify c0de more", "verify", "", {}},
      {"kick_vm noop", "noop"},
      {"kick_vm noop extra words", "noop"},
      {"x task run t-1", "task", "run", {"t-1"}},
      {"kick_vm Task run t-1", ""},
      {"kick_vm agent deregister", "agent", "deregister", {}, false},
      {"kick_vm task jump t-1", "task", "jump", {"t-1"}, false},
      {"kick_vm task Run t-1", "task", "Run", {"t-1"}, false},
      {"kick_vm task run  t-1", "task", "run", {"", "t-1"}},
      {"kick_vm session start ch-1", "session", "start", {"ch-1"}},
      {"kick_vm file stop f-1", "file", "stop", {"f-1"}},
      {"kick_vm status network --refresh", "status", "network", {"--refresh"}},
      {"kick_vm agent upgrade 1.2.4.1", "agent", "upgrade", {"1.2.4.1"}},
      {"kick_vm status collectNetConf --taskId t", "status", "collectNetConf", {"--taskId", "t"}},
      {"kick_vm bogus run t-1", ""},
  };
  for (const auto& c : cases) {
    auto h = ParseOption(c.line);
    if (c.kind.empty()) {
      EXPECT_EQ(h, nullptr) << c.line;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.line;
    EXPECT_EQ(h->CheckAction(), c.check) << c.line;
    if (c.kind == "noop") {
      EXPECT_NE(dynamic_cast<HealthCheckHandle*>(h.get()), nullptr) << c.line;
    } else if (c.kind == "verify") {
      auto* v = dynamic_cast<VerifyHandle*>(h.get());
      ASSERT_NE(v, nullptr) << c.line;
      EXPECT_EQ(v->code, "c0de");
    } else {
      auto* a = dynamic_cast<ActionHandle*>(h.get());
      ASSERT_NE(a, nullptr) << c.line;
      const bool typeMatches = (c.kind == "agent" && dynamic_cast<AgentHandle*>(a)) ||
                               (c.kind == "task" && dynamic_cast<TaskHandle*>(a)) ||
                               (c.kind == "session" && dynamic_cast<SessionHandle*>(a)) ||
                               (c.kind == "file" && dynamic_cast<FileHandle*>(a)) ||
                               (c.kind == "status" && dynamic_cast<StatusHandle*>(a));
      EXPECT_TRUE(typeMatches) << c.line;
      EXPECT_EQ(a->action, c.action) << c.line;
      EXPECT_EQ(a->params, c.params) << c.line;
    }
  }
  auto unknown = ParseOption("kick_vm task jump t-1");
  auto r = unknown->DoAction();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no action found");
}

TEST_F(KickHandleTest, FetchingActions) {
  EXPECT_EQ(Do("kick_vm task run t-1"), (Calls{"go", "fetch 1 t-1 0"}));
  EXPECT_EQ(Do("kick_vm task stop t-1 ignored"), (Calls{"go", "fetch 1 t-1 0"}));
  EXPECT_EQ(Do("kick_vm file create f-1"), (Calls{"go", "fetch 1 f-1 0"}));
  EXPECT_EQ(Do("kick_vm file stop f-1"), (Calls{"go", "fetch 1 f-1 0"}));
  EXPECT_EQ(Do("kick_vm session start ch-1"), (Calls{"go", "fetch 1 ch-1 1"}));
  for (const char* line : {"runTask", "stopTask", "runFileTask", "stopFileTask"}) {
    EXPECT_EQ(log_->Count(std::string("msg=") + line), 1u) << line << log_->Text();
  }
  base::Result<void> r;
  EXPECT_EQ(Do("kick_vm task run", &r), Calls{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "params error");
  EXPECT_EQ(Do("kick_vm file create", &r), Calls{});
  EXPECT_FALSE(r);
  // The session handlers start their task first and find the missing id there.
  EXPECT_EQ(Do("kick_vm session start", &r), Calls{"go"});
  EXPECT_TRUE(r);
  EXPECT_EQ(log_->Count("params invalid"), 1u);
}

TEST_F(KickHandleTest, SessionStop) {
  rec_.sessions = {"ch-1"};
  EXPECT_EQ(Do("kick_vm session stop ch-1"), (Calls{"go", "StopTask ch-1"}));
  EXPECT_EQ(log_->Count("stop session ch-1"), 1u) << log_->Text();
  EXPECT_EQ(Do("kick_vm session stop ch-2"), Calls{"go"});
  EXPECT_EQ(log_->Count("stop session failed"), 1u);
}

TEST_F(KickHandleTest, VerifyStoresTheCode) {
  EXPECT_EQ(Do("kick_vm verify s3cret"), Calls{"setQzuToken code s3cret"});
  EXPECT_EQ(Do("kick_vm noop"), Calls{});
}

TEST_F(KickHandleTest, RollbackAndUpgrade) {
  struct Case {
    std::string line;
    Calls calls;
    std::string logged;
    bool disabled = false;
  };
  const std::vector<Case> cases = {
      {"kick_vm agent upgrade 1.2.4.1",
       {"go", "UpgradeWithLocalDir 1.2.4.1 KickUpgrade", "TriggerUpdateCheck"},
       "Kick upgrade failed, try to trigger update check"},
      {"kick_vm agent upgrade 1.2.4.1",
       {"go", "UpgradeWithLocalDir 1.2.4.1 KickUpgrade"},
       "Kick upgrade failed, try to trigger update check",
       true},
      {"kick_vm agent upgrade 1.2.3.10\t",
       {"go", "UpgradeWithLocalDir 1.2.3.10 KickUpgrade", "TriggerUpdateCheck"},
       ""},
      {"kick_vm agent upgrade 1.3.0.1", {"go"}, "main fields not match"},
      {"kick_vm agent upgrade 1.2.3", {"go"}, "new version format invalid"},
      {"kick_vm agent upgrade ../../1.2", {"go"}, "new version format invalid"},
      {"kick_vm agent upgrade 1.2.x.1", {"go"}, "new version format invalid"},
      {"kick_vm agent upgrade 1.2.3.4", {"go"}, "Kick upgrade need a higher version"},
      {"kick_vm agent upgrade", {"go"}, "params invalid"},
      {"kick_vm agent rollback 1.2.3.4", {"go"}, "Kick rollback need a lower version"},
      {"kick_vm agent rollback 1.2.2.9", {"go", "updateWithLocalDir 1.2.2.9 KickRollback"}, ""},
      {"kick_vm agent rollback 1.2..4", {"go"}, "new version format invalid"},
  };
  for (const auto& c : cases) {
    log_->Clear();
    rec_.disabled = c.disabled;
    EXPECT_EQ(Do(c.line), c.calls) << c.line;
    if (!c.logged.empty()) {
      EXPECT_EQ(log_->Count(c.logged), 1u) << c.line << "\n" << log_->Text();
    }
  }
  Hooks h = GetHooks();
  h.currentVersion = [] { return std::string("1.2.3"); };
  SetHooks(h);
  log_->Clear();
  EXPECT_EQ(Do("kick_vm agent rollback 1.2.3.1"), Calls{"go"});
  EXPECT_EQ(log_->Count("current version format invalid"), 1u) << log_->Text();
}

TEST(CompareVersionTest, Order) {
  EXPECT_EQ(*compareWithCurrentVersion("1.2.4.1", "1.2.3.4"), 1);
  EXPECT_EQ(*compareWithCurrentVersion("1.2.3.4", "1.2.3.4"), 0);
  EXPECT_EQ(*compareWithCurrentVersion("1.2.3.10", "1.2.3.9"), 1);
  EXPECT_EQ(*compareWithCurrentVersion("1.2.0.1", "1.2.3.4"), -1);
}

TEST_F(KickHandleTest, NetworkStatus) {
  struct Case {
    std::string line;
    bool ok;
    Calls calls;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"kick_vm status network", true, {}, ""},
      {"kick_vm status network plain words", true, {}, ""},
      {"kick_vm status network --vpc",
       false,
       {},
       "Network category options --vpc and --classic can only be specified when --refresh is "
       "specified at first"},
      {"kick_vm status network --refresh --vpc",
       true,
       {"category vpc", "requestNetcheck forceOnce"},
       ""},
      {"kick_vm status network --classic x --refresh",
       true,
       {"category classic", "requestNetcheck forceOnce"},
       ""},
      {"kick_vm status network --refresh --vpc --classic", false, {}, "are contradictory"},
      {"kick_vm status network --refresh", false, {}, "must be specified"},
      {"kick_vm status network --help", false, {}, "Failed to parse parameters"},
      {"kick_vm status network -h", false, {}, "Failed to parse parameters"},
      {"kick_vm status network --refresh --refresh --vpc", false, {}, "Failed to parse"},
  };
  for (const auto& c : cases) {
    log_->Clear();
    base::Result<void> r;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto calls = Do(c.line, &r);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.line;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.line;
    EXPECT_EQ(calls, c.calls) << c.line;
    EXPECT_EQ(bool(r), c.ok) << c.line;
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrStatusNetworkInvalidParameters())) << c.line;
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(log_->Count(c.logged), 1u) << c.line << "\n" << log_->Text();
    }
  }
}

TEST_F(KickHandleTest, CollectNetConf) {
  base::Result<void> r;
  EXPECT_EQ(Do("kick_vm status collectNetConf --taskId t-1", &r), Calls{"invokeCollection t-1"});
  EXPECT_TRUE(r);
  EXPECT_EQ(log_->Count("exit code 7, err: <nil>"), 1u) << log_->Text();
  EXPECT_EQ(Do("kick_vm status collectNetConf", &r), Calls{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "param `taskId` missing");
  EXPECT_EQ(Do("kick_vm status collectNetConf --task t-1", &r), Calls{});
  EXPECT_FALSE(r);
  EXPECT_EQ(log_->Count("Failed to parse parameters of `kick_vm status collectNetConf` action"),
            1u);
}

// The agent actions run real programs: doubles of the agent and its updater.
TEST_F(KickHandleTest, AgentProgramsRun) {
  Hooks h = GetHooks();
  h.run = DefaultHooks().run;
  SetHooks(h);
  auto doubles = initdoubles::InitDoubles::Create({"morvex-service"});
  ASSERT_TRUE(doubles) << doubles.error().Message();
  EXPECT_EQ(Do("kick_vm agent stop"), Calls{});
  EXPECT_EQ((*doubles)->Calls(), (Calls{"morvex-service --stop"}));
  (*doubles)->ClearCalls();
  EXPECT_EQ(Do("kick_vm agent remove now"), Calls{});
  EXPECT_EQ((*doubles)->Calls(), (Calls{"morvex-service --remove", "morvex-service --stop"}));

  const std::string dir = (*doubles)->Dir() + "/D";
  std::filesystem::create_directories(dir);
  const std::string record = (*doubles)->Dir() + "/updater-args";
  ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(
      dir + "/morvex_pellon_update", "#!/bin/sh\necho \"$@\" > " + record + "\nexit 1\n"));
  pathutil::SetExecutablePathForTest(dir + "/morvex-service");
  base::Result<void> r;
  EXPECT_EQ(Do("kick_vm agent update", &r), Calls{});
  pathutil::SetExecutablePathForTest("");
  EXPECT_TRUE(r);
  std::ifstream in(record);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "--check_update") << log_->Text();
  EXPECT_EQ(log_->Count("stopAgant"), 1u);
  EXPECT_EQ(log_->Count("removeAgant"), 1u);
  EXPECT_EQ(log_->Count("updateAgant"), 1u);
}

// The session actions reach the task engine's registry of running sessions.
TEST(DefaultHooksTest, SessionsAreTheTaskEnginesRegistry) {
  auto sessions = DefaultHooks().sessions;
  models::SessionTaskInfo info;
  info.SessionId = "kick-s-1";
  auto task = std::make_shared<taskengine::SessionTask>(info);
  EXPECT_FALSE(sessions->ContainsTask("kick-s-1"));
  taskengine::GetSessionFactory().AddSessionTask(task);
  EXPECT_TRUE(sessions->ContainsTask("kick-s-1"));
  sessions->StopTask("kick-s-1");  // no plug-in yet: nothing to stop, nothing fails
  taskengine::GetSessionFactory().RemoveTask("kick-s-1");
  EXPECT_FALSE(sessions->ContainsTask("kick-s-1"));
  sessions->StopTask("unknown");
}

}  // namespace
}  // namespace morvex::kickvmhandle
