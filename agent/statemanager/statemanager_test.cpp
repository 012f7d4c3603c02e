#include "agent/statemanager/statemanager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/taskengine/test_support.h"
#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/timetool/timetool.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::statemanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kListPath = "/tarsk/api/instance/list_instance_state_configurations";
constexpr const char* kTemplatePath = "/tarsk/api/instance/get_template";
constexpr const char* kReportPath = "/tarsk/api/instance/put_instance_state_report";
constexpr const char* kClientReportPath = "/tarsk/api/v1/exception/client_report";
// The directory a child process of the restart test works in.
constexpr const char* kChildDirEnv = "STATEMANAGER_TEST_CHILD_DIR";
constexpr const char* kNow = "2024-05-01T08:30:00Z";

base::SystemTime At(const std::string& apiTime) {
  auto t = timetool::ParseApiTime(apiTime);
  EXPECT_TRUE(t) << apiTime;
  return base::SystemTime(t.value_or(std::chrono::system_clock::time_point()));
}

// A list reply: errCode "200" and a result holding the configurations named by ids.
std::string ListReply(bool changed, int64_t interval, const std::string& checkpoint,
                      const std::vector<std::string>& ids, const std::string& code = "200") {
  nlohmann::json configs = nlohmann::json::array();
  for (const auto& id : ids) {
    configs.push_back({{"StateConfigurationId", id},
                       {"TemplateName", "tpl-" + id},
                       {"TemplateVersion", "1"},
                       {"ConfigureMode", "ApplyOnly"},
                       {"ScheduleType", "rate"},
                       {"ScheduleExpression", "30 minutes"}});
  }
  return nlohmann::json{{"errCode", code},
                        {"errMsg", "ok"},
                        {"result",
                         {{"RequestId", "r-1"},
                          {"Interval", interval},
                          {"Changed", changed},
                          {"Checkpoint", checkpoint},
                          {"StateConfigurations", configs}}}}
      .dump();
}

std::vector<std::string> Ids(const std::vector<StateConfiguration>& list) {
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.StateConfigurationId);
  return ids;
}

// The scheduler's side of the hand-over, as a record of what it was given.
class Scheduler {
 public:
  StateConfigScheduler Seam() {
    return {[this](const std::vector<StateConfiguration>& list) {
              std::unique_lock lock(mu_);
              timerRunningSeen_.push_back(IsStateManagerTimerRunning());
              if (throwNext_) {
                throwNext_ = false;
                lock.unlock();
                throw std::runtime_error("scheduler exploded");
              }
              updates_.push_back(Ids(list));
              changed_.notify_all();
            },
            [this](const std::vector<StateConfiguration>& list) -> base::Result<void> {
              std::lock_guard lock(mu_);
              timerRefreshes_.push_back(Ids(list));
              return {};
            },
            [] { return true; }};
  }
  void ThrowNext() {
    std::lock_guard lock(mu_);
    throwNext_ = true;
  }
  bool WaitUpdates(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return updates_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<std::vector<std::string>> TimerRefreshes() {
    std::lock_guard lock(mu_);
    return timerRefreshes_;
  }
  std::vector<bool> TimerRunningSeen() {
    std::lock_guard lock(mu_);
    return timerRunningSeen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool throwNext_ = false;
  std::vector<std::vector<std::string>> updates_;
  std::vector<std::vector<std::string>> timerRefreshes_;
  std::vector<bool> timerRunningSeen_;
};

// The fake management server as the process's server, the process log in memory.
class StateManagerTest : public taskengine::testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    log::GetLogger().SetLevel(log::Level::kDebug);
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-state");
    md_.SetBody("/latest/meta-data/quib/security-credentials/", "StateRole");
    server_.SetReply("POST", kClientReportPath, {200, R"({"errCode":"200"})"});

    if (const char* dir = std::getenv(kChildDirEnv)) {
      dir_ = dir;
    } else {
      dir_ = fs::temp_directory_path() / ("statemanager_test." + std::to_string(::getpid()));
      fs::remove_all(dir_);
    }
    fs::create_directories(dir_ / "agent/1.0");
    pathutil::SetExecutablePathForTest((dir_ / "agent/1.0/morvex-service").string());
    cacheDir_ = dir_ / "agent/cache";

    clock_ = std::make_shared<base::FakeClock>(At(kNow));
    timers_ = std::make_unique<timermanager::TimerManager>(clock_);
    TestHooks hooks;
    hooks.clock = clock_;
    hooks.sleep = [this](base::Duration d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    };
    hooks.random = [this](int64_t bound) {
      std::lock_guard lock(mu_);
      bounds_.push_back(bound);
      return nextRandom_;
    };
    hooks.timers = timers_.get();
    ResetForTest(std::move(hooks));
    SetStateConfigScheduler(scheduler_.Seam());
  }

  void TearDown() override {
    ResetForTest();
    SetStateConfigScheduler({});
    timers_.reset();
    pathutil::SetExecutablePathForTest("");
    log::GetLogger().SetLevel(log::defaultLevel);
    ServerTest::TearDown();
    if (std::getenv(kChildDirEnv) == nullptr) fs::remove_all(dir_);
  }

  std::vector<server::RecordedRequest> ListRequests() { return server_.RequestsTo(kListPath); }
  nlohmann::json Body(const server::RecordedRequest& r) { return nlohmann::json::parse(r.body); }
  std::string CacheFile() { return (cacheDir_ / "state_configs.json").string(); }
  void WriteCache(const std::string& checkpoint, int64_t interval = 0,
                  std::vector<std::string> ids = {"cached"}) {
    ListInstanceStateConfigurationsResult list;
    list.Checkpoint = checkpoint;
    list.Interval = interval;
    for (const auto& id : ids) {
      StateConfiguration config;
      config.StateConfigurationId = id;
      list.StateConfigurations.push_back(config);
    }
    ASSERT_TRUE(WriteConfigCache(list));
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  metadata::FakeMetadataService md_;
  fs::path dir_;
  fs::path cacheDir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<timermanager::TimerManager> timers_;
  Scheduler scheduler_;

  std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<int64_t> bounds_;
  int64_t nextRandom_ = 0;
};

TEST_F(StateManagerTest, FirstRefreshFetchesThenTheCacheServesForAMinute) {
  server_.SetReply("POST", kListPath, {200, ListReply(true, 0, kNow, {"a", "b"})});
  // What a killed write left beside the cache file.
  fs::create_directories(cacheDir_);
  std::ofstream(cacheDir_ / ".state_configs.json.tmp-dead") << "half";
  refreshStateConfigs();
  EXPECT_FALSE(fs::exists(cacheDir_ / ".state_configs.json.tmp-dead"));

  auto requests = ListRequests();
  ASSERT_EQ(requests.size(), 1u);
  nlohmann::json body = Body(requests[0]);
  EXPECT_FALSE(body.contains("lastCheckpoint")) << requests[0].body;
  EXPECT_EQ(body["agentName"], "morvexPellon");
  EXPECT_EQ(body["platformType"], "linux");
  EXPECT_EQ(body["quibRole"], "StateRole");
  for (const char* key :
       {"agentVersion", "computerName", "platformName", "platformVersion", "ipAddress"}) {
    EXPECT_TRUE(body.contains(key)) << key;
  }
  EXPECT_EQ(body.size(), 8u);
  EXPECT_EQ(scheduler_.Updates(), (std::vector<std::vector<std::string>>{{"a", "b"}}));
  EXPECT_EQ(scheduler_.TimerRefreshes().size(), 1u);
  EXPECT_EQ(writer_->Count("refresh state configurations"), 1u);
  EXPECT_EQ(writer_->Count("use state configurations: {r-1 0 true 2024-05-01T08:30:00Z [{a tpl-a"),
            1u);

  // The cache file: owner-only, the field names as written.
  struct stat st {};
  ASSERT_EQ(::stat(CacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(CacheFile());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("StateConfigurations":[{"StateConfigurationId":"a")"), std::string::npos)
      << text;

  // Within a minute of the checkpoint the cached list is handed on without a request.
  clock_->Advance(60s);
  refreshStateConfigs();
  EXPECT_EQ(ListRequests().size(), 1u);
  EXPECT_EQ(scheduler_.Updates().size(), 2u);
  EXPECT_GE(writer_->Count("got state configuration cache in memory"), 1u);

  // Later the checkpoint goes along; an unchanged reply's other fields are not used.
  clock_->Advance(1s);
  server_.SetReply("POST", kListPath, {200, ListReply(false, 600, "2024-05-01T08:31:01Z", {"x"})});
  refreshStateConfigs();
  requests = ListRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Body(requests[1])["lastCheckpoint"], kNow);
  EXPECT_EQ(scheduler_.Updates().back(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(RefreshIntervalSecondsForTest(), 1800);
  EXPECT_EQ(StateManagerTimerForTest(), nullptr);
}

TEST_F(StateManagerTest, CheckpointAgeDecidesWhetherToFetch) {
  const struct {
    const char* name;
    std::string checkpoint;
    bool fetches;
  } cases[] = {
      {"does not parse", "yesterday", true},
      {"centuries old", "1678-01-01T00:00:00Z", true},
      {"half a minute old", "2024-05-01T08:29:30Z", false},
      {"two minutes old", "2024-05-01T08:28:00Z", true},
      {"half a minute ahead", "2024-05-01T08:30:30Z", false},
      {"five minutes ahead", "2024-05-01T08:35:00Z", true},
  };
  server_.SetReply("POST", kListPath, {200, ListReply(false, 0, kNow, {"ignored"})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    WriteCache(c.checkpoint);
    // Twice: an unchanged reply leaves the cache, so the rule holds at every refresh.
    refreshStateConfigs();
    refreshStateConfigs();
    auto requests = ListRequests();
    ASSERT_EQ(requests.size(), c.fetches ? 2u : 0u);
    if (c.fetches) {
      EXPECT_EQ(Body(requests[0])["lastCheckpoint"], c.checkpoint);
    }
    EXPECT_EQ(scheduler_.Updates().back(), (std::vector<std::string>{"cached"}));
  }
}

TEST_F(StateManagerTest, ReplyRules) {
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string wantErr;  // empty: success
    std::string wantCode;
  } cases[] = {
      {"200 with a result", 200, ListReply(true, 0, kNow, {"a"}), "", "200"},
      {"empty code", 200, ListReply(true, 0, kNow, {"a"}, ""), "", ""},
      {"below 400 by bytes", 200, ListReply(true, 0, kNow, {"a"}, "4"), "", "4"},
      {"a word", 200, ListReply(true, 0, kNow, {"a"}, "InvalidParameter"), "InvalidParameter ok",
       "InvalidParameter"},
      {"500 in the reply", 200, ListReply(true, 0, kNow, {"a"}, "500"), "500 ok", "500"},
      {"no result", 200, R"({"errCode":"200","errMsg":""})",
       "result is missing in ListInstanceStateConfigurations response", "200"},
      {"null result", 200, R"({"errCode":"200","result":null})",
       "result is missing in ListInstanceStateConfigurations response", "200"},
      {"http 500", 500, R"({"errCode":"200"})", "unexpected HTTP(S) status code 500", ""},
      {"not json", 200, "<html>", "invalid json response: <html>", ""},
      {"wrong type", 200, R"({"errCode":"200","result":{"Interval":"600"}})",
       R"(cannot decode string into integer field "result.Interval")", ""},
      {"keys in other letter case", 200,
       R"({"ERRCODE":"200","ErrMsg":"","Result":{"interval":60,"CHANGED":true,)"
       R"("checkpoint":"x","stateconfigurations":[{"stateConfigurationId":"lc"}]}})",
       "", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply("POST", kListPath, {c.status, c.body});
    auto reply = ListInstanceStateConfigurations("", "n", "v", "c", "p", "t", "pv", "ip", "r");
    EXPECT_EQ(reply.err ? reply.err->Message() : "", c.wantErr);
    EXPECT_EQ(reply.response.ErrCode, c.wantCode);
  }
  auto lower = ListInstanceStateConfigurations("", "n", "v", "c", "p", "t", "pv", "ip", "r");
  ASSERT_TRUE(lower.response.Result);
  EXPECT_EQ(lower.response.Result->Interval, 60);
  EXPECT_TRUE(lower.response.Result->Changed);
  ASSERT_EQ(lower.response.Result->StateConfigurations.size(), 1u);
  EXPECT_EQ(lower.response.Result->StateConfigurations[0].StateConfigurationId, "lc");

  // A refused list ends the refresh with nothing changed.
  server_.SetReply("POST", kListPath, {200, ListReply(true, 0, kNow, {"a"}, "InvalidParameter")});
  refreshStateConfigs();
  EXPECT_EQ(writer_->Count("fail to list state configurations"), 1u);
  EXPECT_TRUE(scheduler_.Updates().empty());
  EXPECT_FALSE(fs::exists(CacheFile()));
}

TEST_F(StateManagerTest, TemplateAndReportRequests) {
  server_.SetReply("POST", kTemplatePath,
                   {200, R"({"errCode":"200","result":{"TemplateName":"t","Content":"doc"}})"});
  writer_->Clear();
  log::GetLogger().SetLevel(log::Level::kInfo);
  auto got = GetTemplate("t", "");
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.response.Result->Content, "doc");
  EXPECT_EQ(server_.RequestsTo(kTemplatePath).at(0).body, R"({"templateName":"t"})");
  // Quiet: nothing of the exchange at info level.
  EXPECT_EQ(writer_->Count("get_template status"), 0u) << writer_->Text();

  server_.SetReply("POST", kTemplatePath, {200, R"({"errCode":"200"})"});
  EXPECT_EQ(GetTemplate("t", "2").err->Message(), "result is missing in GetTemplate response");
  EXPECT_EQ(server_.RequestsTo(kTemplatePath).at(1).body,
            R"({"templateName":"t","templateVersion":"2"})");

  server_.SetReply("POST", kReportPath, {200, R"({"errCode":"200"})"});
  clock_->Advance(75s);
  ASSERT_TRUE(PutInstanceStateReport("sc-1", "Compliant", "", "ApplyOnly", ""));
  EXPECT_EQ(server_.RequestsTo(kReportPath).at(0).body,
            R"({"mode":"ApplyOnly","reportTime":"2024-05-01T08:31:15Z",)"
            R"("stateConfigurationId":"sc-1","status":"Compliant"})");
  EXPECT_EQ(writer_->Count("put_instance_state_report status 200"), 1u);
  ASSERT_TRUE(PutInstanceStateReport("sc-1", "Failed", R"({"message":"m"})", "ApplyOnly", "tok"));
  nlohmann::json second = Body(server_.RequestsTo(kReportPath).at(1));
  EXPECT_EQ(second["extraInfo"], R"({"message":"m"})");
  EXPECT_EQ(second["clientToken"], "tok");

  server_.SetReply("POST", kReportPath, {200, R"({"errCode":"Throttled","errMsg":"later"})"});
  auto refused = PutInstanceStateReport("sc-1", "Compliant", "", "ApplyOnly", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Throttled later");
}

TEST_F(StateManagerTest, NewIntervalRecreatesTheTimerWhichHandsTheListOn) {
  nextRandom_ = 12345;
  server_.SetReply("POST", kListPath, {200, ListReply(true, 600, kNow, {"a"})});
  refreshStateConfigs();
  EXPECT_EQ(writer_->Count("state manager refresh interval changes from 1800 to 600 seconds"), 1u);
  EXPECT_EQ(RefreshIntervalSecondsForTest(), 600);

  // The new timer runs at once, after its delay, and takes the list from the cache.
  ASSERT_TRUE(scheduler_.WaitUpdates(1));
  EXPECT_EQ(scheduler_.Updates()[0], std::vector<std::string>{"a"});
  EXPECT_EQ(ListRequests().size(), 1u);
  EXPECT_EQ(writer_->Count("initialize state manager timer with interval 600 seconds"), 1u);
  WaitIdleForTest();
  EXPECT_EQ(Sleeps(), std::vector<std::chrono::milliseconds>{12345ms});
  auto timer = StateManagerTimerForTest();
  ASSERT_NE(timer, nullptr);
  auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule());
  ASSERT_NE(schedule, nullptr);
  EXPECT_EQ(schedule->Interval(), 600s);
}

TEST_F(StateManagerTest, IntervalsOutOfRange) {
  const struct {
    int64_t interval;
    int64_t want;
  } cases[] = {
      {0, 1800},          {-5, 1800}, {9223372036LL, 9223372036LL}, {9223372037LL, 86400},
      {INT64_MAX, 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    ResetForTest({clock_, [](base::Duration) {}, nullptr, timers_.get()});
    WriteCache(kNow, c.interval);
    refreshStateConfigs();
    EXPECT_EQ(RefreshIntervalSecondsForTest(), c.want);
    // A list whose interval is the current one is handed on at once.
    if (c.want == 1800) {
      EXPECT_EQ(StateManagerTimerForTest(), nullptr);
    }
  }
}

TEST_F(StateManagerTest, ServiceNotSupportedSlowsDownOnce) {
  server_.SetReply("POST", kListPath,
                   {200, R"({"errCode":"ServiceNotSupported","errMsg":"not here"})"});
  refreshStateConfigs();
  // The re-created timer's first run asks again and gets the same answer.
  ASSERT_TRUE(server_.WaitForRequests(2));
  WaitIdleForTest();
  EXPECT_EQ(ListRequests().size(), 2u);
  EXPECT_EQ(RefreshIntervalSecondsForTest(), 86400);
  EXPECT_EQ(writer_->Count("state manager feature is not supported in current region"), 2u);
  EXPECT_EQ(writer_->Count("initialize state manager timer with interval 86400 seconds"), 1u);
  EXPECT_EQ(writer_->Count("fail to list state configurations"), 0u);
  EXPECT_TRUE(scheduler_.Updates().empty());
}

TEST_F(StateManagerTest, InitStartsOnceAfterARandomDelayAndCancelStops) {
  EXPECT_FALSE(IsStateManagerTimerRunning());
  nextRandom_ = 500000;  // beyond the bound: clamped
  server_.SetReply("POST", kListPath, {200, ListReply(true, 0, kNow, {"a"})});
  ASSERT_TRUE(InitStateManagerTimer());
  auto again = InitStateManagerTimer();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "state manage timer has been initialized");

  ASSERT_TRUE(scheduler_.WaitUpdates(1));
  WaitIdleForTest();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(bounds_, std::vector<int64_t>{179999});
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{179999ms});
  }
  EXPECT_EQ(writer_->Count("initialize state manager timer with interval 1800 seconds"), 1u);
  EXPECT_EQ(writer_->Count("run state manager timer"), 1u);
  // While the refresh ran on the timer, the query said so.
  EXPECT_EQ(scheduler_.TimerRunningSeen(), std::vector<bool>{true});
  EXPECT_TRUE(IsStateConfigTimerRunning());

  CancelStateManagerTimer();
  EXPECT_EQ(writer_->Count("cancel state manager timer"), 1u);
  EXPECT_FALSE(IsStateManagerTimerRunning());
  EXPECT_EQ(StateManagerTimerForTest(), nullptr);
  ASSERT_TRUE(InitStateManagerTimer());
}

TEST_F(StateManagerTest, TheStartDelaySettingCanOnlyLowerTheBound) {
  const char* env = "MORVEX_PELLON_STATE_MANAGER_START_DELAY_MS";
  for (const auto& [value, bound] : std::vector<std::pair<std::string, int64_t>>{{"0", 0},
                                                                                 {"2500", 2500},
                                                                                 {"179999", 179999},
                                                                                 {"180000", 179999},
                                                                                 {"-1", 179999},
                                                                                 {"5s", 179999},
                                                                                 {"", 179999}}) {
    ::setenv(env, value.c_str(), 1);
    {
      std::lock_guard lock(mu_);
      bounds_.clear();
    }
    ASSERT_TRUE(InitStateManagerTimer());
    WaitIdleForTest();
    CancelStateManagerTimer();
    std::lock_guard lock(mu_);
    EXPECT_EQ(bounds_, std::vector<int64_t>{bound}) << value;
  }
  ::unsetenv(env);
}

TEST_F(StateManagerTest, TimerStartsThatFailAreLogged) {
  base::FailTaskStartsForTest(true);
  auto init = InitStateManagerTimer();
  base::FailTaskStartsForTest(false);
  EXPECT_TRUE(init);
  EXPECT_EQ(writer_->Count("run state manager timer failed"), 1u);
}

TEST_F(StateManagerTest, CorruptCacheFilesCountAsNoCache) {
  for (const char* corrupt : {"{\"Checkpoint\":", R"({"Checkpoint":"x","Interval":"600"})"}) {
    SCOPED_TRACE(corrupt);
    ResetForTest({clock_, [](base::Duration) {}, nullptr, timers_.get()});
    server_.ClearRequests();
    writer_->Clear();
    fs::create_directories(cacheDir_);
    std::ofstream(CacheFile()) << corrupt;
    auto loaded = LoadConfigCache();
    EXPECT_FALSE(loaded);

    server_.SetReply("POST", kListPath, {200, ListReply(true, 0, kNow, {"fresh"})});
    refreshStateConfigs();
    EXPECT_EQ(writer_->Count("load local state configuration fail"), 1u);
    ASSERT_EQ(ListRequests().size(), 1u);
    EXPECT_FALSE(Body(ListRequests()[0]).contains("lastCheckpoint"));
    EXPECT_EQ(scheduler_.Updates().back(), std::vector<std::string>{"fresh"});
    // The new list replaced the file.
    ResetForTest({clock_, [](base::Duration) {}, nullptr, timers_.get()});
    auto reread = LoadConfigCache();
    ASSERT_TRUE(reread && *reread);
    EXPECT_EQ((*reread)->StateConfigurations.at(0).StateConfigurationId, "fresh");
  }
}

TEST_F(StateManagerTest, CacheSurvivesAProcessRestart) {
  if (std::getenv(kChildDirEnv) != nullptr) {
    // The second process: the list comes from the file.
    auto loaded = LoadConfigCache();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->Checkpoint, kNow);
    EXPECT_EQ(Ids((*loaded)->StateConfigurations), (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(writer_->Count("loaded state configuration from file"), 1u);
    return;
  }
  server_.SetReply("POST", kListPath, {200, ListReply(true, 0, kNow, {"p", "q"})});
  refreshStateConfigs();
  ASSERT_TRUE(fs::exists(CacheFile()));

  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = std::string(kChildDirEnv) + "='" + dir_.string() + "' '" + self +
                          "' --gtest_filter=StateManagerTest.CacheSurvivesAProcessRestart 2>&1";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(child), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(StateManagerTest, TemplateCache) {
  const struct {
    const char* name;
    std::string templateName;
    std::string version;
  } refused[] = {
      {"slash in the name", "a/b", "1"},
      {"slash in the version", "a", "../../x"},
      {"NUL in the name", std::string("a\0b", 3), "1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TemplateCachePath(c.templateName, c.version));
    EXPECT_FALSE(WriteTemplateCache(c.templateName, c.version, "doc"));
    EXPECT_FALSE(LoadTemplateCache(c.templateName, c.version));
  }
  EXPECT_FALSE(fs::exists(cacheDir_ / "x_.json"));

  auto none = LoadTemplateCache("t", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Leftovers of a killed write go with the next write.
  fs::create_directories(cacheDir_ / "template");
  std::ofstream(cacheDir_ / "template/.t_.json.tmp-dead") << "half";
  ASSERT_TRUE(WriteTemplateCache("t", "", "first document"));
  EXPECT_FALSE(fs::exists(cacheDir_ / "template/.t_.json.tmp-dead"));
  EXPECT_EQ(*TemplateCachePath("t", ""), (cacheDir_ / "template/t_.json").string());
  struct stat st {};
  ASSERT_EQ(::stat((cacheDir_ / "template/t_.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cacheDir_ / "template").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An empty version keeps the template first stored under the name; an empty file is an
  // empty template.
  auto cached = LoadTemplateCache("t", "");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, "first document");
  ASSERT_TRUE(WriteTemplateCache("t", "7", ""));
  auto empty = LoadTemplateCache("t", "7");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
}

TEST_F(StateManagerTest, AFaultInAHandOverIsReportedAndTheNextRefreshRuns) {
  server_.SetReply("POST", kListPath, {200, ListReply(true, 0, kNow, {"a"})});
  scheduler_.ThrowNext();
  refreshStateConfigs();
  auto reports = server_.RequestsTo(kClientReportPath);
  ASSERT_EQ(reports.size(), 1u);
  nlohmann::json report = Body(reports[0]);
  EXPECT_EQ(report["type"], "AgentPanic");
  nlohmann::json info = nlohmann::json::parse(report["info"].get<std::string>());
  EXPECT_EQ(info["panic"], "scheduler exploded");
  EXPECT_EQ(info["ignore"], true);
  EXPECT_FALSE(info["stacktrace"].get<std::string>().empty());
  EXPECT_EQ(writer_->Count("panic ignored: scheduler exploded"), 1u);

  refreshStateConfigs();
  EXPECT_EQ(scheduler_.Updates(), (std::vector<std::vector<std::string>>{{"a"}}));
}

}  // namespace
}  // namespace morvex::statemanager
