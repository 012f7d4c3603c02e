#include "agent/statemanager/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/statemanager/templates.h"
#include "agent/taskengine/test_support.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/timetool/timetool.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::statemanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTemplatePath = "/tarsk/api/instance/get_template";
constexpr const char* kReportPath = "/tarsk/api/instance/put_instance_state_report";
constexpr const char* kClientReportPath = "/tarsk/api/v1/exception/client_report";
constexpr const char* kNow = "2024-05-01T08:30:00Z";

template <typename F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

base::SystemTime At(const std::string& apiTime) {
  auto t = timetool::ParseApiTime(apiTime);
  EXPECT_TRUE(t) << apiTime;
  return base::SystemTime(t.value_or(std::chrono::system_clock::time_point()));
}

StateConfiguration Config(const std::string& id, const std::string& type = "rate",
                          const std::string& expression = "1 minutes") {
  StateConfiguration c;
  c.StateConfigurationId = id;
  c.TemplateName = "tpl-" + id;
  c.TemplateVersion = "1";
  c.ConfigureMode = "ApplyAndAutoCorrect";
  c.ScheduleType = type;
  c.ScheduleExpression = expression;
  return c;
}

TEST(GetRateInSecondsTest, Grammar) {
  const std::string wrong = "wrong rate expression: ";
  const std::string unit = "wrong unit in rate expression: ";
  struct Case {
    std::string expression;
    int64_t seconds;  // -1: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"5 minutes", 300, ""},
      {"1 day", 86400, ""},
      {"30 second", 30, ""},
      {"1 minute", 60, ""},
      {"2 hours", 7200, ""},
      {"+3 days", 259200, ""},
      {"2 Hours", -1, unit},
      {"5 mins", -1, unit},
      {"5 weeks", -1, unit},
      {"5minutes", -1, wrong},
      {"five minutes", -1, wrong},
      {"5", -1, wrong},
      {"5  minutes", -1, wrong},
      {" 5 minutes", -1, wrong},
      {"5 minutes ", -1, wrong},
      {"", -1, wrong},
      {"+ minutes", -1, wrong},
      {"++5 minutes", -1, wrong},
      {"5.0 minutes", -1, wrong},
      // A timer that never fires, or fires once, is no rate.
      {"0 minutes", -1, wrong},
      {"-5 minutes", -1, wrong},
      // Seconds whose nanoseconds overflow, and a number beyond 64 bits.
      {"9223372036 seconds", 9223372036, ""},
      {"9223372037 seconds", -1, wrong},
      {"106751992 days", -1, wrong},
      {"99999999999999999999 seconds", -1, wrong},
  };
  for (const auto& c : cases) {
    auto got = GetRateInSeconds(c.expression);
    if (c.seconds >= 0) {
      ASSERT_TRUE(got) << c.expression << ": " << got.error().Message();
      EXPECT_EQ(*got, c.seconds) << c.expression;
    } else {
      ASSERT_FALSE(got) << c.expression;
      EXPECT_EQ(got.error().Message(), c.error + c.expression);
    }
  }
}

TEST(GetModeTest, ModesAndTimes) {
  auto writer = std::make_shared<util::testsupport::MemoryWriter>();
  log::GetLogger().SetOutput(writer);
  struct Case {
    std::string mode, applied, defined;
    std::string action;
    std::string logged;  // a text the log must hold, or ""
  };
  const std::string t0 = "2024-05-01T08:00:00Z", t1 = "2024-05-01T08:00:01Z";
  const std::vector<Case> cases = {
      {"ApplyOnly", "", t0, "Apply", ""},
      {"ApplyOnly", t1, t0, "Skip", ""},
      {"ApplyOnly", t0, t0, "Skip", ""},
      {"ApplyOnly", t0, t1, "Apply", ""},
      {"ApplyOnly", t0, "", "Skip", "state configuration sc missing DefinitionUpdateTime"},
      {"ApplyOnly", "yesterday", t0, "Skip",
       "invalid DefinitionUpdateTime " + t0 + " or SuccessfulApplyTimeyesterday"},
      {"ApplyOnly", t0, "2024-05-01 08:00:01", "Skip",
       "invalid DefinitionUpdateTime 2024-05-01 08:00:01 or SuccessfulApplyTime" + t0},
      {"ApplyAndMonitor", "", t0, "Apply", ""},
      {"ApplyAndMonitor", t1, t0, "Monitor", ""},
      {"ApplyAndMonitor", t0, t1, "Apply", ""},
      {"ApplyAndAutoCorrect", t1, t0, "Apply", ""},
      {"ApplyAndAutoCorrect", "", "", "Apply", ""},
      {"applyonly", "", t0, "Skip", "invalid configure mode applyonly"},
      {"", "", t0, "Skip", "invalid configure mode "},
  };
  for (const auto& c : cases) {
    writer->Clear();
    StateConfiguration config = Config("sc");
    config.ConfigureMode = c.mode;
    config.SuccessfulApplyTime = c.applied;
    config.DefinitionUpdateTime = c.defined;
    EXPECT_EQ(getMode(config), c.action) << c.mode << " " << c.applied << " " << c.defined;
    if (!c.logged.empty()) {
      EXPECT_EQ(writer->Count(c.logged), 1u) << c.logged << "\n" << writer->Text();
    }
  }
  log::GetLogger().SetOutput(std::make_shared<util::testsupport::MemoryWriter>());
}

// A resource state whose outcome the template names: Properties "name" and "status".
class FakeState final : public resources::ResourceState {
 public:
  FakeState(std::string name, std::string status, std::vector<std::string>* calls, std::mutex* mu)
      : name_(std::move(name)), status_(std::move(status)), calls_(calls), mu_(mu) {}
  resources::Outcome Apply() override { return Run("apply"); }
  resources::Outcome Monitor() override { return Run("monitor"); }
  base::Result<void> Load(const resources::Properties&) override { return {}; }
  std::string String() const override { return "&{" + name_ + " " + status_ + "}"; }

 private:
  resources::Outcome Run(const std::string& op) {
    {
      std::lock_guard lock(*mu_);
      calls_->push_back(op + " " + name_);
    }
    resources::Outcome out{status_, "", std::nullopt};
    if (status_ == "NotCompliant") out.message = "differs " + name_;
    if (status_ == "Failed") out.err = base::Error("broke " + name_);
    return out;
  }
  std::string name_, status_;
  std::vector<std::string>* calls_;
  std::mutex* mu_;
};

std::string Template(const std::vector<std::string>& statuses) {
  nlohmann::json states = nlohmann::json::array();
  for (size_t i = 0; i < statuses.size(); ++i) {
    states.push_back({{"ResourceType", "Fake"},
                      {"Properties", {{"name", std::to_string(i)}, {"status", statuses[i]}}}});
  }
  return nlohmann::json{{"FormatVersion", "1.0"}, {"States", states}}.dump();
}

std::string TemplateReply(const std::string& content) {
  return nlohmann::json{{"errCode", "200"},
                        {"result", {{"TemplateName", "t"}, {"Content", content}}}}
      .dump();
}

// The fake management server as the process's server, a fake clock and timer manager, fake
// resource states, the process log in memory.
class ScheduleTest : public taskengine::testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    log::GetLogger().SetLevel(log::Level::kDebug);
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-state");
    server_.SetReply("POST", kClientReportPath, {200, R"({"errCode":"200"})"});
    server_.SetReply("POST", kReportPath, {200, R"({"errCode":"200"})"});
    dir_ = fs::temp_directory_path() / ("statemanager_schedule_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "agent/1.0");
    pathutil::SetExecutablePathForTest((dir_ / "agent/1.0/morvex-service").string());

    clock_ = std::make_shared<base::FakeClock>(At(kNow));
    timers_ = std::make_unique<timermanager::TimerManager>(clock_);
    TestHooks hooks;
    hooks.clock = clock_;
    hooks.sleep = [](base::Duration) {};
    hooks.random = [this](int64_t bound) {
      std::lock_guard lock(mu_);
      bounds_.push_back(bound);
      return nextRandom_;
    };
    hooks.timers = timers_.get();
    ResetForTest(std::move(hooks));
    ResetConfigTimersForTest([this](const StateConfiguration& c) { return Record(c); });
    SetStateConfigScheduler(ConfigScheduler());
    SetResourceStateFactoryForTest(
        [this](const std::string& type,
               const resources::Properties& props) -> std::unique_ptr<resources::ResourceState> {
          if (type != "Fake") return nullptr;
          return std::make_unique<FakeState>(props.at("name").text, props.at("status").text,
                                             &calls_, &mu_);
        });
  }

  void TearDown() override {
    Open();
    ResetConfigTimersForTest();
    SetStateConfigScheduler({});
    ResetForTest();
    SetResourceStateFactoryForTest(nullptr);
    timers_.reset();
    pathutil::SetExecutablePathForTest("");
    log::GetLogger().SetLevel(log::defaultLevel);
    ServerTest::TearDown();
    fs::remove_all(dir_);
  }

  // The recording enforcement: notes the copy it was given, and holds while the gate is
  // shut.
  base::Result<void> Record(const StateConfiguration& c) {
    std::unique_lock lock(mu_);
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    enforced_.push_back(c);
    changed_.notify_all();
    changed_.wait(lock, [&] { return gateOpen_; });
    --inFlight_;
    return {};
  }
  bool WaitEnforced(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return enforced_.size() >= n; });
  }
  std::vector<std::string> EnforcedIds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& c : enforced_) ids.push_back(c.StateConfigurationId);
    return ids;
  }
  void Shut() {
    std::lock_guard lock(mu_);
    gateOpen_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  void HandOver(const std::vector<StateConfiguration>& list) {
    updateStateConfigs(list);
    ASSERT_TRUE(refreshStateConfigTimers(list));
  }
  // Waits until no callback runs, then lets every due firing run.
  void Idle() {
    ASSERT_TRUE(WaitFor([] { return !AnyStateConfigTimerRunning(); }));
    Settle();
  }
  // Lets every due firing run: the scheduler and the given number of other waiters asleep.
  void Settle(size_t sleepers = 1) { ASSERT_TRUE(clock_->WaitForSleepers(sleepers)); }

  std::vector<nlohmann::json> Reports() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(kReportPath))
      out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  metadata::FakeMetadataService md_;
  fs::path dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<timermanager::TimerManager> timers_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<StateConfiguration> enforced_;
  std::vector<std::string> calls_;
  std::vector<int64_t> bounds_;
  int64_t nextRandom_ = 0;
  bool gateOpen_ = true;
  int inFlight_ = 0, maxInFlight_ = 0;
};

TEST_F(ScheduleTest, ConfigurationsByIdentifierLaterDuplicateWins) {
  StateConfiguration first = Config("a"), second = Config("a");
  second.TemplateName = "later";
  updateStateConfigs({first, Config("b"), second});
  ASSERT_TRUE(getStateConfig("a"));
  EXPECT_EQ(getStateConfig("a")->TemplateName, "later");
  EXPECT_TRUE(getStateConfig("b"));
  updateStateConfigs({Config("c")});
  EXPECT_FALSE(getStateConfig("a"));
  EXPECT_TRUE(getStateConfig("c"));
}

TEST_F(ScheduleTest, RateTimerFiresAtOnceThenEveryRateAndFollowsScheduleChanges) {
  HandOver({Config("a")});
  ASSERT_TRUE(WaitEnforced(1));
  auto timer = StateConfigTimerForTest("a");
  ASSERT_NE(timer, nullptr);
  Idle();
  clock_->Advance(59s);
  Settle();
  EXPECT_EQ(EnforcedIds().size(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitEnforced(2));

  // Only the parameters change: the same timer, no extra firing; the next firing enforces
  // the new parameters.
  StateConfiguration changed = Config("a");
  changed.Parameters = R"({"p":1})";
  Idle();
  HandOver({changed});
  EXPECT_EQ(StateConfigTimerForTest("a"), timer);
  EXPECT_EQ(writer_->Count("a schedule not changed"), 1u) << writer_->Text();
  Settle();
  EXPECT_EQ(EnforcedIds().size(), 2u);
  clock_->Advance(60s);
  ASSERT_TRUE(WaitEnforced(3));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(enforced_[2].Parameters, R"({"p":1})");
  }

  // A new expression makes a new timer, which fires at once.
  Idle();
  HandOver({Config("a", "rate", "2 minutes")});
  ASSERT_TRUE(WaitEnforced(4));
  EXPECT_NE(StateConfigTimerForTest("a"), timer);
  EXPECT_EQ(writer_->Count("a schedule changed, refresh timer"), 2u);
  EXPECT_EQ(writer_->Count("tear down timer for a"), 1u);
  EXPECT_EQ(writer_->Count("setup timer for a"), 2u);
}

TEST_F(ScheduleTest, BadSchedulesGetNoTimerAndAreLoggedAtEachHandOver) {
  const std::vector<StateConfiguration> bad = {
      Config("zero", "rate", "0 minutes"), Config("neg", "rate", "-5 minutes"),
      Config("unit", "rate", "5 weeks"), Config("type", "Rate", "5 minutes"),
      Config("cron", "cron", "not a cron")};
  for (int round = 0; round < 2; ++round) HandOver(bad);
  for (const auto& c : bad) {
    EXPECT_EQ(StateConfigTimerForTest(c.StateConfigurationId), nullptr) << c.StateConfigurationId;
    EXPECT_EQ(writer_->Count(c.StateConfigurationId + " schedule changed, refresh timer"), 2u);
  }
  EXPECT_EQ(writer_->Count("set up timer failed"), 10u) << writer_->Text();
  EXPECT_EQ(writer_->Count("wrong rate expression: 0 minutes"), 2u);
  EXPECT_EQ(writer_->Count("Invalid schedule type Rate"), 2u);
  EXPECT_TRUE(EnforcedIds().empty());
}

TEST_F(ScheduleTest, EnforcementsQueueAndATornDownCallbackStillEnforcesItsCopy) {
  Shut();
  HandOver({Config("a"), Config("b")});
  // One enforcement holds the gate; the other callback waits for the enforcement lock.
  ASSERT_TRUE(WaitEnforced(1));
  const std::string first = EnforcedIds()[0];
  const std::string other = first == "a" ? "b" : "a";
  ASSERT_TRUE(WaitFor([&] { return EnforcingForTest() == 2; }));

  // The running one's configuration goes: the waiting callback still counts as running.
  HandOver({Config(other)});
  EXPECT_EQ(StateConfigTimerForTest(first), nullptr);
  EXPECT_TRUE(IsStateConfigTimerRunning());

  // An empty list tears every timer down; the waiting callback enforces its copy once.
  StateConfiguration copy = Config(other);
  HandOver({});
  EXPECT_EQ(StateConfigTimerForTest(other), nullptr);
  EXPECT_FALSE(IsStateConfigTimerRunning());
  Open();
  ASSERT_TRUE(WaitEnforced(2));
  EXPECT_EQ(EnforcedIds(), (std::vector<std::string>{first, other}));
  EXPECT_EQ(maxInFlight_, 1) << "enforcements never overlap";
  ASSERT_TRUE(WaitFor([] { return EnforcingForTest() == 0; }));
  clock_->Advance(10min);
  EXPECT_EQ(EnforcedIds().size(), 2u);
}

TEST_F(ScheduleTest, CronFiringWaitsItsRandomDelay) {
  nextRandom_ = 120000;
  HandOver({Config("c", "cron", "0 * * * * ? * UTC")});
  Settle();
  EXPECT_TRUE(EnforcedIds().empty());
  EXPECT_FALSE(AnyStateConfigTimerRunning());
  clock_->Advance(60s);
  // The scheduler and the callback's delay both sleep.
  Settle(2);
  EXPECT_TRUE(AnyStateConfigTimerRunning());
  EXPECT_TRUE(EnforcedIds().empty());
  EXPECT_EQ(writer_->Count("delay 120000 milliseconds for cron to reduce concurrency"), 1u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(bounds_, std::vector<int64_t>{899999});
  }
  clock_->Advance(119s);
  Settle(2);
  EXPECT_TRUE(EnforcedIds().empty());
  clock_->Advance(1s);
  ASSERT_TRUE(WaitEnforced(1));
}

TEST_F(ScheduleTest, MissingConfigurationAndFaultsInTheCallback) {
  createStateConfigCallBack("nowhere")();
  EXPECT_EQ(writer_->Count("state configuration nowhere does not exist"), 1u);

  ResetConfigTimersForTest([](const StateConfiguration&) -> base::Result<void> {
    throw std::runtime_error("enforcement exploded");
  });
  updateStateConfigs({Config("x")});
  createStateConfigCallBack("x")();
  ASSERT_EQ(server_.RequestsTo(kClientReportPath).size(), 1u);
  EXPECT_NE(server_.RequestsTo(kClientReportPath)[0].body.find("enforcement exploded"),
            std::string::npos);
  // The lock was given back.
  ResetConfigTimersForTest([this](const StateConfiguration& c) { return Record(c); });
  updateStateConfigs({Config("x")});
  createStateConfigCallBack("x")();
  EXPECT_EQ(EnforcedIds(), std::vector<std::string>{"x"});
}

// ---- Enforcement against the fake server ----

TEST_F(ScheduleTest, ApplyStopsAtTheFirstStateThatIsNotCompliant) {
  server_.SetReply("POST", kTemplatePath,
                   {200, TemplateReply(Template({"Compliant", "NotCompliant", "Compliant"}))});
  StateConfiguration c = Config("sc-apply");
  c.ConfigureMode = "ApplyOnly";
  clock_->Advance(5s);
  EXPECT_TRUE(enforce(c));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"apply 0", "apply 1"}));
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(server_.RequestsTo(kReportPath)[0].body,
            R"({"extraInfo":"{\"1th state\":\"differs 1\"}","mode":"Apply",)"
            R"("reportTime":"2024-05-01T08:30:05Z","stateConfigurationId":"sc-apply",)"
            R"("status":"Failed"})");
  EXPECT_EQ(writer_->Count("result status is Failed"), 1u);

  // The template came from the cache the second time.
  calls_.clear();
  EXPECT_TRUE(enforce(c));
  EXPECT_EQ(server_.RequestsTo(kTemplatePath).size(), 1u);
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(ScheduleTest, OutcomesOfApplyAndMonitor) {
  struct Case {
    std::string name;
    bool monitor;
    std::vector<std::string> statuses;
    std::vector<std::string> calls;
    std::string status;
    nlohmann::json extra;  // null: no extraInfo
    bool failed;           // enforce returns an error
  };
  const std::vector<Case> cases = {
      {"all-compliant",
       false,
       {"Compliant", "Compliant"},
       {"apply 0", "apply 1"},
       "Compliant",
       nullptr,
       false},
      {"apply-failed",
       false,
       {"Compliant", "Failed", "Compliant"},
       {"apply 0", "apply 1"},
       "Failed",
       {{"1th state", "broke 1"}},
       true},
      {"apply-empty-status", false, {""}, {"apply 0"}, "Failed", nullptr, false},
      {"monitor-notcompliant",
       true,
       {"NotCompliant", "Compliant", "NotCompliant"},
       {"monitor 0", "monitor 1", "monitor 2"},
       "NotCompliant",
       {{"0th state", "differs 0"}, {"2th state", "differs 2"}},
       false},
      {"monitor-failed",
       true,
       {"NotCompliant", "Failed", "Compliant"},
       {"monitor 0", "monitor 1"},
       "Failed",
       {{"0th state", "differs 0"}, {"1th state", "broke 1"}},
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server_.ClearRequests();
    calls_.clear();
    server_.SetReply("POST", kTemplatePath, {200, TemplateReply(Template(k.statuses))});
    StateConfiguration c = Config(k.name);
    c.ConfigureMode = k.monitor ? "ApplyAndMonitor" : "ApplyAndAutoCorrect";
    c.SuccessfulApplyTime = "2024-05-01T08:00:00Z";
    c.DefinitionUpdateTime = "2024-04-01T08:00:00Z";
    EXPECT_EQ(!enforce(c), k.failed);
    EXPECT_EQ(Calls(), k.calls);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["status"], k.status);
    EXPECT_EQ(reports[0]["mode"], k.monitor ? "Monitor" : "Apply");
    if (k.extra.is_null()) {
      EXPECT_FALSE(reports[0].contains("extraInfo"));
    } else {
      EXPECT_EQ(nlohmann::json::parse(reports[0]["extraInfo"].get<std::string>()), k.extra);
    }
  }
}

TEST_F(ScheduleTest, TemplateFailuresAndSkips) {
  // A failing fetch is reported with its message.
  server_.SetReply("POST", kTemplatePath, {200, R"({"errCode":"NoSuchTemplate","errMsg":"gone"})"});
  StateConfiguration c = Config("sc-t");
  auto failed = enforce(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "NoSuchTemplate gone");
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0]["status"], "Failed");
  EXPECT_EQ(Reports()[0]["extraInfo"],
            R"({"message":"GetTemplate tpl-sc-t 1 failed: NoSuchTemplate gone"})");

  // An unparsable template, one without states, and a skipped configuration send nothing.
  for (const std::string& content : {std::string("{not json"), Template({})}) {
    server_.ClearRequests();
    server_.SetReply("POST", kTemplatePath, {200, TemplateReply(content)});
    StateConfiguration fresh = Config("sc-" + std::to_string(content.size()));
    (void)enforce(fresh);
    EXPECT_TRUE(Reports().empty()) << content;
  }
  EXPECT_EQ(writer_->Count("no state definition is parsed from configuration sc-"), 1u);
  server_.ClearRequests();
  StateConfiguration skipped = Config("sc-skip");
  skipped.ConfigureMode = "ApplyOnly";
  skipped.SuccessfulApplyTime = "2024-05-01T08:00:00Z";
  skipped.DefinitionUpdateTime = "2024-05-01T08:00:00Z";
  EXPECT_TRUE(enforce(skipped));
  EXPECT_TRUE(server_.RequestsTo(kTemplatePath).empty());
  EXPECT_TRUE(Reports().empty());

  // A refused report is logged and not retried.
  server_.SetReply("POST", kTemplatePath, {200, TemplateReply(Template({"Compliant"}))});
  server_.SetReply("POST", kReportPath, {200, R"({"errCode":"Throttled","errMsg":"later"})"});
  EXPECT_TRUE(enforce(Config("sc-refused")));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(writer_->Count("put state report error"), 1u);
}

}  // namespace
}  // namespace morvex::statemanager
