#include "agent/heartbeat/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/checknet/checknet.h"
#include "common/flagging/flagging_internal.h"
#include "common/httpbase/user_agent.h"
#include "common/log/log.h"
#include "common/machineid/machineid.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/endpoints.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/pty/pty.h"
#include "testing/server/fake_server.h"

namespace morvex::heartbeat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using util::testsupport::FixedCAProvider;
using util::testsupport::FixedServerProvider;
using util::testsupport::MemoryWriter;

constexpr const char* kPath = "/tarsk/api/heart-beat";
const server::Reply kOk(200, R"({"nextInterval": 60000})");

using Params = std::vector<std::pair<std::string, std::string>>;

Params ParseQuery(const std::string& query) {
  Params out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string item = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = item.find('=');
    out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::vector<std::string> Names(const Params& params) {
  std::vector<std::string> out;
  for (const auto& [name, value] : params) out.push_back(name);
  return out;
}

std::string Value(const Params& params, const std::string& name) {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return "<absent>";
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::vector<std::string> kSix = {"uptime",         "timestamp", "pid",
                                       "process_uptime", "index",     "seq_no"};

// A process of its own for each test: a fresh heart-beat module with a fake clock, a
// recording sleeper and its own timer manager, a fake server answering both schemes on one
// port, a metadata service with a zone id, an install tree (not a managed instance) and a
// cold-start flag of the test's own.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("heartbeat_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "P" / "1.0.0.0");
    pathutil::SetExecutablePathForTest((root_ / "P" / "1.0.0.0" / "morvex-service").string());
    coldFlag_ = "morvex-heartbeat-test-" + std::to_string(::getpid());
    ::shm_unlink(("/" + coldFlag_).c_str());
    flagging::SetColdstartFlagNameForTest(coldFlag_);
    flagging::ResetColdstartForTest();
    metadata_.ExportAddress();
    metadata_.SetBody("/latest/meta-data/zone-id", "cn-test-a");
    log::GetLogger().SetOutput(writer_);
    UseServerHost(server_.HostPort());
    checknet::ResetForTest();
    checknet::SetSerialDevicesForTest(
        {(root_ / "no-ttyS0").string(), (root_ / "no-hvc0").string()});
    server_.SetHandler("GET", kPath, [this](const server::RecordedRequest&) {
      std::lock_guard lock(mu_);
      server::Reply reply = replies_.front();
      if (replies_.size() > 1) replies_.pop_front();
      return reply;
    });
    ResetForTest(Hooks());
  }

  void TearDown() override {
    ResetForTest();
    manager_.reset();
    checknet::ResetForTest();
    checknet::SetSerialDevicesForTest({});
    checknet::SetSteadyNowForTest(nullptr);
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    flagging::SetColdstartFlagNameForTest("");
    flagging::ResetColdstartForTest();
    ::shm_unlink(("/" + coldFlag_).c_str());
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }

  TestHooks Hooks() {
    TestHooks hooks;
    hooks.clock = clock_;
    hooks.sleep = [this](base::Duration d) {
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
      }
      clock_->Advance(d);
    };
    hooks.timers = manager_.get();
    return hooks;
  }

  void UseServerHost(const std::string& hostPort) {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    requester::SetRootCAProviders(
        {std::make_shared<FixedCAProvider>("TestCA", server_.CA().CertPem())});
    requester::SetAPIServerProviders({std::make_shared<FixedServerProvider>(hostPort)});
  }

  // Successive replies to heart-beats; the last one repeats.
  void Script(std::vector<server::Reply> replies) {
    std::lock_guard lock(mu_);
    replies_.assign(replies.begin(), replies.end());
  }

  std::vector<server::RecordedRequest> Pings() const { return server_.RequestsTo(kPath); }
  // "http" or "https" for each ping request so far.
  std::vector<std::string> Schemes() const {
    std::vector<std::string> out;
    for (const auto& r : Pings()) out.push_back(r.tls ? "https" : "http");
    return out;
  }
  size_t Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

  fs::path root_;
  std::string coldFlag_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(480000)));
  std::unique_ptr<timermanager::TimerManager> manager_ =
      std::make_unique<timermanager::TimerManager>(clock_);
  metadata::FakeMetadataService metadata_;
  server::FakeServer server_{{.tls = true, .alsoPlain = true}};
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  std::mutex mu_;
  std::deque<server::Reply> replies_{kOk};
  std::vector<base::Duration> sleeps_;
};

TEST_F(HeartbeatTest, FirstPingCarriesTheFirstContactFieldsThenSixAfterAcknowledgement) {
  clock_->Advance(1234ms);
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  PingwithRetries(3);
  const int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ASSERT_EQ(Pings().size(), 1u) << writer_->Text();
  EXPECT_EQ(Schemes(), std::vector<std::string>{"http"});
  Params first = ParseQuery(Pings()[0].query);
  std::vector<std::string> names = kSix;
  names.insert(names.end(), {"virt_type", "os_version", "az", "machineid", "cold_start"});
  EXPECT_EQ(Names(first), names);
  EXPECT_EQ(std::stoll(Value(first, "uptime")) % 1000, 0);
  const int64_t timestamp = std::stoll(Value(first, "timestamp"));
  EXPECT_GE(timestamp, before);
  EXPECT_LE(timestamp, after);
  EXPECT_EQ(Value(first, "pid"), std::to_string(::getpid()));
  EXPECT_EQ(Value(first, "process_uptime"), "1234");
  EXPECT_EQ(Value(first, "index"), "0");
  EXPECT_EQ(Value(first, "seq_no"), "0");
  EXPECT_EQ(Value(first, "virt_type"), "kvm");
  EXPECT_EQ(Value(first, "os_version"), util::QueryEscape(osutil::GetVersion()));
  EXPECT_EQ(Value(first, "az"), "cn-test-a");
  EXPECT_EQ(Value(first, "machineid"), machineid::GetMachineID().value_or(""));
  EXPECT_EQ(Value(first, "cold_start"), "true");
  EXPECT_EQ(Pings()[0].HeaderValue("User-Agent"), httpbase::UserAgentValue());

  StateForTest state = GetStateForTest();
  EXPECT_EQ(state.sendCounter, 1u);
  EXPECT_EQ(state.acknowledgeCounter, 1u);
  EXPECT_TRUE(state.networkConnected);

  pingWithoutRetry();
  ASSERT_EQ(Pings().size(), 2u);
  Params second = ParseQuery(Pings()[1].query);
  EXPECT_EQ(Names(second), kSix);
  EXPECT_EQ(Value(second, "index"), "1");
  EXPECT_EQ(Value(second, "seq_no"), "1");
  EXPECT_EQ(GetStateForTest().acknowledgeCounter, 2u);
}

// Values from outside (the zone id of the metadata service) are escaped: they cannot add
// parameters or break the query.
TEST_F(HeartbeatTest, TheZoneIdIsEscapedInTheQuery) {
  metadata_.SetBody("/latest/meta-data/zone-id", "cn test&seq_no=9#x");
  PingwithRetries(3);
  ASSERT_EQ(Pings().size(), 1u) << writer_->Text();
  Params first = ParseQuery(Pings()[0].query);
  EXPECT_EQ(Value(first, "az"), util::QueryEscape("cn test&seq_no=9#x"));
  EXPECT_EQ(Value(first, "seq_no"), "0");
  EXPECT_TRUE(GetStateForTest().networkConnected);
}

TEST_F(HeartbeatTest, PingwithRetriesCountsOneSendWhateverHappens) {
  Script({server::Reply(404)});
  PingwithRetries(3);
  ASSERT_EQ(Pings().size(), 3u);
  for (const auto& r : Pings()) EXPECT_EQ(Value(ParseQuery(r.query), "seq_no"), "0");
  EXPECT_EQ(GetStateForTest().sendCounter, 1u);
  EXPECT_EQ(GetStateForTest().acknowledgeCounter, 0u);

  // Stops at the first success.
  Script({server::Reply(404), kOk});
  server_.ClearRequests();
  PingwithRetries(3);
  EXPECT_EQ(Pings().size(), 2u);
  EXPECT_EQ(GetStateForTest().sendCounter, 2u);
  EXPECT_EQ(GetStateForTest().acknowledgeCounter, 1u);
}

// 401 to 499 make one attempt, and the next ping uses the other scheme.
TEST_F(HeartbeatTest, ClientErrorsAreNotRetriedAndFlipTheScheme) {
  for (int status : {401, 404, 499}) {
    SCOPED_TRACE(status);
    ResetForTest(Hooks());
    server_.ClearRequests();
    Script({server::Reply(status)});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(doPing());
    EXPECT_EQ(Schemes(), (std::vector<std::string>{"http", "https", "http"}));
    EXPECT_EQ(Sleeps(), 0u);
    EXPECT_EQ(writer_->Count("Retry"), 0u);
  }
  // A 400 is an answer: the ping succeeds and keeps its scheme.
  ResetForTest(Hooks());
  server_.ClearRequests();
  Script({server::Reply(400, "{}")});
  EXPECT_TRUE(doPing());
  EXPECT_TRUE(doPing());
  EXPECT_EQ(Schemes(), (std::vector<std::string>{"http", "http"}));
}

// At most three retries, 3 s apart, per hour, each with one attempt on the other scheme;
// shared by all pings.
TEST_F(HeartbeatTest, RetryBudgetIsThreePerHour) {
  struct Case {
    const char* name;
    bool refused;
  };
  for (const Case& c : {Case{"5xx", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    ResetForTest(Hooks());
    server_.ClearRequests();
    writer_->Clear();
    {
      std::lock_guard lock(mu_);
      sleeps_.clear();
    }
    Script({server::Reply(503, "busy")});
    // Port 1 of loopback answers nothing.
    if (c.refused) UseServerHost("127.0.0.1:1");
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(doPing());
    EXPECT_EQ(sleeps_, std::vector<base::Duration>(3, 3s));
    EXPECT_EQ(writer_->Count("msg=\"Retry failed\""), 3u);
    EXPECT_EQ(writer_->Count("msg=\"Retry failed with switched requestURL\""), 3u);
    EXPECT_EQ(writer_->Count("msg=\"Retry too frequent\""), 1u);
    if (!c.refused) {
      EXPECT_EQ(Schemes(), (std::vector<std::string>{"http", "http", "https", "https", "https",
                                                     "http", "http", "http", "https", "https"}));
    }
    // An hour after the window began the budget is there again.
    clock_->Advance(60min - 9s);
    EXPECT_FALSE(doPing());
    EXPECT_EQ(sleeps_.size(), 4u);
    EXPECT_EQ(writer_->Count("msg=\"Retry too frequent\""), 1u);
    if (c.refused) UseServerHost(server_.HostPort());
  }
}

TEST_F(HeartbeatTest, ARetryThatSucceedsKeepsOrSwitchesTheScheme) {
  // The retry on http works: http stays.
  Script({server::Reply(500), kOk});
  EXPECT_TRUE(doPing());
  EXPECT_TRUE(GetStateForTest().tryHttp);
  // The retry fails, the switched https attempt works: https from now on.
  server_.ClearRequests();
  Script({server::Reply(500), server::Reply(500), kOk});
  EXPECT_TRUE(doPing());
  EXPECT_FALSE(GetStateForTest().tryHttp);
  EXPECT_TRUE(doPing());
  EXPECT_EQ(Schemes(), (std::vector<std::string>{"http", "http", "https", "https"}));
}

TEST_F(HeartbeatTest, ManagedInstanceNeverTriesHttp) {
  fs::create_directories(root_ / "P" / "hybrid");
  std::ofstream(root_ / "P" / "hybrid" / "instance-id") << "mi-1\n";
  Script({server::Reply(500)});
  EXPECT_FALSE(doPing());
  Script({server::Reply(404)});
  EXPECT_FALSE(doPing());
  Script({kOk});
  EXPECT_TRUE(doPing());
  EXPECT_EQ(Schemes(), std::vector<std::string>(4, "https"));
}

// After the move to https, 1440 pings stay there; the next one tries http.
TEST_F(HeartbeatTest, HttpIsTriedAgainAfter1440PingsOnHttps) {
  Script({server::Reply(404), kOk});
  PingwithRetries(1);
  EXPECT_FALSE(GetStateForTest().tryHttp);
  EXPECT_EQ(GetStateForTest().lastHttpFailedSendCounter, 0u);
  server_.ClearRequests();
  for (int i = 0; i < 1440; ++i) PingwithRetries(1);
  auto pings = Pings();
  ASSERT_EQ(pings.size(), 1440u);
  EXPECT_EQ(std::count_if(pings.begin(), pings.end(), [](auto& r) { return r.tls; }), 1440);
  EXPECT_EQ(Value(ParseQuery(pings.back().query), "seq_no"), "1440");
  EXPECT_EQ(writer_->Count("try http"), 0u);
  PingwithRetries(1);
  pings = Pings();
  EXPECT_FALSE(pings.back().tls);
  EXPECT_EQ(Value(ParseQuery(pings.back().query), "seq_no"), "1441");
  EXPECT_EQ(writer_->Count("msg=\"heart-beat by https more than 24*60 times, try http\""), 1u);
}

TEST_F(HeartbeatTest, MissingFieldSwitchesToFullFieldMode) {
  Script(
      {server::Reply(
           400,
           R"({"errMsg": "Required request parameter 'foo' for method parameter type String is not present"})"),
       kOk});
  auto failed = doPing();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "request field missing");
  EXPECT_EQ(writer_->Count("msg=\"heart-beat request miss field[foo:String] \""), 1u)
      << writer_->Text();
  EXPECT_EQ(writer_->Count("msg=\"heart-beat: Required request parameter 'foo'"), 1u);
  EXPECT_TRUE(GetStateForTest().useFullFields);

  PingwithRetries(1);
  PingwithRetries(1);
  auto pings = Pings();
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(Schemes(), (std::vector<std::string>(3, "http"))) << "the answer keeps the scheme";
  std::vector<std::string> full = kSix;
  full.insert(full.end(), {"virt_type", "lang", "os_type", "os_version", "app_version", "az"});
  Params first = ParseQuery(pings[1].query);
  std::vector<std::string> withColdStart = full;
  withColdStart.push_back("cold_start");
  EXPECT_EQ(Names(first), withColdStart);
  EXPECT_EQ(Value(first, "virt_type"), "kvm");
  EXPECT_EQ(Value(first, "lang"), "cpp");
  EXPECT_EQ(Value(first, "os_type"), "linux");
  EXPECT_EQ(Value(first, "os_version"), util::QueryEscape(osutil::GetVersion()));
  EXPECT_EQ(Value(first, "app_version"), httpbase::AgentVersion());
  EXPECT_EQ(Value(first, "az"), "cn-test-a");
  EXPECT_EQ(Names(ParseQuery(pings[2].query)), full) << "no cold_start once acknowledged";
}

TEST_F(HeartbeatTest, NextIntervalIsBoundedAndFallsBackToARandomOne) {
  std::vector<int64_t> bounds;
  TestHooks hooks = Hooks();
  hooks.random = [&bounds](int64_t bound) {
    bounds.push_back(bound);
    return bound / 2;
  };
  ResetForTest(hooks);
  const auto random = 60000ms;
  struct Case {
    std::string content;
    std::chrono::milliseconds want;
    const char* logged;  // the error line, or ""
  };
  const std::vector<Case> cases = {
      {R"({"nextInterval": 55000})", 55000ms, ""},
      {R"({"nextInterval": 65000})", 65000ms, ""},
      {R"({"nextInterval": 57000, "errMsg": "", "other": [1]})", 57000ms, ""},
      {R"({"nextInterval": 55000.7})", 55000ms, ""},
      {R"({"nextInterval": 65000.9})", 65000ms, ""},
      {R"({"nextInterval": 54999.9})", random, ""},
      {R"({"nextInterval": 65001})", random, ""},
      {R"({"nextInterval": -60000})", random, ""},
      {R"({"nextInterval": 0})", random, ""},
      {R"({"nextInterval": 1e308})", random, ""},
      {R"({"nextInterval": -1e308})", random, ""},
      {R"({"nextInterval": 9223372036854775807})", random, ""},
      {R"({"nextInterval": 18446744073709551615})", random, ""},
      {R"({"nextInterval": 1e999})", random, "Invalid json response"},
      {R"({"nextInterval": "60000"})", random, "Invalid nextInterval value in json response"},
      {R"({"nextInterval": null})", random, "Invalid nextInterval value in json response"},
      {R"({"nextInterval": true})", random, "Invalid nextInterval value in json response"},
      {R"({"nextInterval": {"ms": 60000}})", random, "Invalid nextInterval value in json response"},
      {R"({"interval": 60000})", random, "nextInterval field not found in json response"},
      {R"([60000])", random, "nextInterval field not found in json response"},
      {"", random, "Invalid json response"},
      {"{\"nextInterval\": 60000", random, "Invalid json response"},
      {std::string(100000, '[') + std::string(100000, ']'), random, "Invalid json response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    writer_->Clear();
    bounds.clear();
    EXPECT_EQ(extractNextInterval(c.content), c.want);
    EXPECT_EQ(bounds, c.want == random ? std::vector<int64_t>{10000} : std::vector<int64_t>{});
    if (*c.logged != '\0') {
      EXPECT_EQ(writer_->Count("level=error msg=\"" + std::string(c.logged) + "\""), 1u)
          << writer_->Text();
    } else {
      EXPECT_EQ(writer_->Count("level=error"), 0u) << writer_->Text();
    }
  }

  // A large reply reaches the log shortened.
  writer_->Clear();
  (void)extractNextInterval(std::string(100000, 'x'));
  EXPECT_EQ(writer_->Count("Invalid json response"), 1u);
  EXPECT_LT(writer_->Text().size(), 1000u);

  // The module's own generator stays within 55000 to 65000 ms.
  ResetForTest(Hooks());
  for (int i = 0; i < 200; ++i) {
    auto d = extractNextInterval("{}");
    EXPECT_GE(d, 55000ms);
    EXPECT_LE(d, 65000ms);
  }
}

TEST_F(HeartbeatTest, ErrMsgAndTheMissingFieldMessage) {
  struct Case {
    std::string content;
    std::string want;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {R"({"errMsg": "boom"})", "boom", ""},
      {R"({"nextInterval": 60000})", "", ""},
      {R"({"errMsg": 5})", "", "Invalid errMsg value in json response"},
      {R"({"errMsg": null})", "", "Invalid errMsg value in json response"},
      {"not json", "", "Invalid json response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writer_->Clear();
    EXPECT_EQ(extractErrMsg(c.content), c.want);
    EXPECT_EQ(writer_->Count("level=error"), *c.logged != '\0' ? 1u : 0u) << writer_->Text();
    if (*c.logged != '\0') {
      EXPECT_EQ(writer_->Count(c.logged), 1u);
    }
  }

  FieldMiss miss = checkFieldsdMissErr(
      "oops: Required request parameter 'machine_id' for method parameter type String is not "
      "present!");
  EXPECT_TRUE(miss.matched);
  EXPECT_EQ(miss.fieldName, "machine_id");
  EXPECT_EQ(miss.fieldType, "String");
  EXPECT_FALSE(checkFieldsdMissErr("Required request parameter 'a b' is not present").matched);
  EXPECT_FALSE(checkFieldsdMissErr("").matched);
}

TEST_F(HeartbeatTest, RecoveryActionsRunOncePerRecovery) {
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  RegisterActionWhenNetRecover({{"A", [&] { a += 100; }}});
  // The same name gets the new action.
  RegisterActionWhenNetRecover({{"A", [&] { ++a; }}, {"B", [&] { ++b; }}});
  auto ping = [&](server::Reply reply) {
    Script({std::move(reply)});
    pingWithoutRetry();
    WaitRecoveryActionsForTest();
    return std::make_pair(a.load(), b.load());
  };
  EXPECT_EQ(ping(kOk), std::make_pair(1, 1)) << "the first success of the process";
  EXPECT_EQ(ping(kOk), std::make_pair(1, 1)) << "two successes in a row";
  EXPECT_EQ(ping(server::Reply(404)), std::make_pair(1, 1));
  EXPECT_FALSE(GetStateForTest().networkConnected);
  EXPECT_EQ(ping(server::Reply(404)), std::make_pair(1, 1));
  EXPECT_EQ(ping(kOk), std::make_pair(2, 2)) << "the first success after failures";
  EXPECT_EQ(ping(kOk), std::make_pair(2, 2));
  EXPECT_EQ(writer_->Count("msg=\"Execute action[A] after network recover\""), 2u);
  EXPECT_EQ(writer_->Count("msg=\"Execute action[B] after network recover\""), 2u);
}

TEST_F(HeartbeatTest, SerialReportFromTheThirdFailureInARow) {
  testing_pty::PtyPair pty;
  checknet::SetSerialDevicesForTest({(root_ / "no-ttyS0").string(), pty.SlavePath()});
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  checknet::SetSteadyNowForTest([&now] { return now; });
  const std::string line = " MorvexPellon: NetworkBlock: unexpected HTTP(S) status code 404\n";

  Script({server::Reply(404)});
  EXPECT_FALSE(doPing());
  EXPECT_FALSE(doPing());
  EXPECT_EQ(pty.Read(1, 300), "");
  EXPECT_FALSE(doPing());
  EXPECT_EQ(GetStateForTest().consecutiveFailedCount, 3);
  EXPECT_EQ(pty.Read(line.size()), line);

  // A success starts the count again.
  now += 2h;
  Script({kOk});
  EXPECT_TRUE(doPing());
  EXPECT_EQ(GetStateForTest().consecutiveFailedCount, 0);
  Script({server::Reply(404)});
  EXPECT_FALSE(doPing());
  EXPECT_FALSE(doPing());
  EXPECT_EQ(pty.Read(1, 300), "");
  EXPECT_FALSE(doPing());
  EXPECT_EQ(pty.Read(line.size()), line);

  // A report that cannot be written is only logged.
  checknet::SetSerialDevicesForTest({(root_ / "no-ttyS0").string(), (root_ / "no-hvc0").string()});
  now += 2h;
  EXPECT_FALSE(doPing());
  EXPECT_EQ(writer_->Count("msg=\"Report network block to serial port failed.\""), 1u);
}

TEST_F(HeartbeatTest, TimerPingsAMinuteAfterTheStartThenOnTheServersInterval) {
  Script({server::Reply(200, R"({"nextInterval": 57000})")});
  ASSERT_TRUE(InitHeartbeatTimer());
  auto again = InitHeartbeatTimer();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Heartbeat timer has been initialized");
  auto timer = HeartbeatTimerForTest();
  ASSERT_TRUE(timer);
  auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->Interval(), 60s);

  ASSERT_TRUE(clock_->WaitForSleepers());
  clock_->Advance(59s);
  ASSERT_TRUE(clock_->WaitForSleepers());
  EXPECT_TRUE(Pings().empty()) << "not at once";
  clock_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return Pings().size() == 1 && !timer->IsRunning(); }));
  EXPECT_EQ(schedule->Interval(), 57s);
  EXPECT_EQ(GetStateForTest().sendCounter, 1u);

  ASSERT_TRUE(clock_->WaitForSleepers());
  clock_->Advance(56s);
  ASSERT_TRUE(clock_->WaitForSleepers());
  EXPECT_EQ(Pings().size(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return Pings().size() == 2 && !timer->IsRunning(); }));

  // A failed ping leaves the interval as it was.
  Script({server::Reply(404)});
  ASSERT_TRUE(clock_->WaitForSleepers());
  clock_->Advance(57s);
  ASSERT_TRUE(WaitUntil([&] { return Pings().size() == 3 && !timer->IsRunning(); }));
  EXPECT_EQ(schedule->Interval(), 57s);
}

TEST_F(HeartbeatTest, TimerNeedsATimerManager) {
  TestHooks hooks = Hooks();
  hooks.timers = nullptr;
  ResetForTest(hooks);
  auto r = InitHeartbeatTimer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Global TimerManager instance is not initialized");
  EXPECT_FALSE(HeartbeatTimerForTest());
  // A ping without the timer changes no interval and still succeeds.
  EXPECT_TRUE(doPing());
}

}  // namespace
}  // namespace morvex::heartbeat
