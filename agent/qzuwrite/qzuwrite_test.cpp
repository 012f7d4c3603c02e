#include "agent/qzuwrite/qzuwrite.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/taskengine/timermanager/schedule.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/fd.h"
#include "base/file_lock.h"
#include "common/pathutil/pathutil.h"
#include "common/qzuread/qzuread.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::qzuwrite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;

constexpr const char* kZoneIdPath = "/tarsk/api/instance/zone-id";
constexpr const char* kGshellPath = "/tarsk/api/instance/gshell";
constexpr const char* kDetectPath = "/tarsk/api/connection_detect";
constexpr const char* kMetaZoneIdPath = "/latest/meta-data/zone-id";

bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LineWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh process: a temporary install tree (D/config holds the header files), the
// management server answering for "cn-test" and "cn-test-qzu" below ".localhost:<port>",
// the metadata service, a dmidecode double first on PATH and a timer manager on a fake clock.
class QzuWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qzuwrite-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    config_ = root_ / "1.0.0.1" / "config";
    fs::create_directories(config_);
    fs::create_directories(root_ / "bin");
    pathutil::SetExecutablePathForTest((root_ / "1.0.0.1" / "morvex-service").string());
    SetDmidecode("# dmidecode 3.4\nSystem Information\n\tUUID: 4C4C4544-0042-3510-8057\n");
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + oldPath_).c_str(), 1);

    log::GetLogger().SetOutput(log_);
    requester::ResetForTest();
    requester::SetRootCAProviders(
        {std::make_shared<util::testsupport::FixedCAProvider>("TestCA", server_.CA().CertPem())});
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-qzu");
    apiserver::SetGetQzuHeadersFunc({});
    ResetForTest();
    SetTimerManagerForTest(&manager_);
    SetRetryWaitForTest([this] { ++waits_; });
    suffix_ = ".localhost:" + std::to_string(server_.Port());

    server_.SetReply("GET", kGshellPath,
                     {200, R"({"sessionId":"s-1","timestamp":1700000000123,"retry":60000})"});
    server_.SetReply("GET", kDetectPath, {200, "ok"});
  }
  void TearDown() override {
    ResetForTest();
    SetTimerManagerForTest(nullptr);
    SetRetryWaitForTest({});
    apiserver::SetGetQzuHeadersFunc({});
    requester::ResetForTest();
    pathutil::SetExecutablePathForTest("");
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(root_);
  }

  void SetDmidecode(const std::string& output) {
    fs::path p = root_ / "bin" / "dmidecode";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s' '" << output << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string HeaderFile(const std::string& name) const {
    std::ifstream in(config_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Count(const char* path) const { return server_.RequestsTo(path).size(); }
  // Moves the fake clock once the scheduler has taken in everything before.
  void Advance(std::chrono::seconds d) {
    ASSERT_TRUE(clock_->WaitForSleepers());
    clock_->Advance(d);
    ASSERT_TRUE(clock_->WaitForSleepers());
  }
  // Waits for the n-th refresh to have finished.
  void WaitForRefresh(size_t n) {
    ASSERT_TRUE(WaitFor([&] { return Count(kGshellPath) >= n; }));
    auto timer = QzuPingTimerForTest();
    ASSERT_TRUE(timer);
    ASSERT_TRUE(WaitFor([&] { return !timer->IsRunning(); }));
    ASSERT_TRUE(clock_->WaitForSleepers());
  }
  std::chrono::seconds TimerInterval() const {
    auto timer = QzuPingTimerForTest();
    if (!timer) return std::chrono::seconds(-1);
    auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule());
    return std::chrono::duration_cast<std::chrono::seconds>(schedule->Interval());
  }

  fs::path root_;
  fs::path config_;
  std::string oldPath_;
  std::string suffix_;
  server::FakeServer server_{server::ServerOptions{},
                             {"cn-test.localhost", "cn-test-qzu.localhost"}};
  metadata::FakeMetadataService md_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1)));
  timermanager::TimerManager manager_{clock_};
  std::shared_ptr<LineWriter> log_ = std::make_shared<LineWriter>();
  std::atomic<int> waits_{0};
};

TEST_F(QzuWriteTest, AZoneIdOfTheFamilySetsUpHeadersFilesHookAndTimer) {
  server_.SetReply("GET", kZoneIdPath, {200, "cn-test-1x2\n"});
  // Called as server discovery calls it: through the region-check hook.
  apiserver::SetCheckQzuRegionFunc(CheckQzuRegionByZoneID);
  auto answer = apiserver::LoadCheckQzuRegionFunc()(log::GetLogger(), "cn-test", suffix_);
  apiserver::SetCheckQzuRegionFunc({});
  EXPECT_EQ(answer.regionId, "cn-test-qzu");
  EXPECT_TRUE(answer.isQzu);

  // The zone id came from the region's own domain, with the probe headers.
  auto zone = server_.RequestsTo(kZoneIdPath);
  ASSERT_THAT(zone, SizeIs(1));
  EXPECT_EQ(zone[0].HeaderValue("Host"), "cn-test" + suffix_);
  EXPECT_EQ(zone[0].HeaderValue("x-vyq-instance-id"), "i-qzu");
  EXPECT_EQ(zone[0].HeaderValue("x-vyq-serial-number"), "4C4C4544-0042-3510-8057");
  EXPECT_THAT(zone[0].HeaderValue("x-vyq-mac-address"),
              MatchesRegex("|([0-9a-f]{2}:)+[0-9a-f]{2}"));
  EXPECT_THAT(zone[0].HeaderValue("x-vyq-timestamp"), MatchesRegex("[0-9]{10}"));
  EXPECT_THAT(log_->Matching("This is a qzu instance because of zoneId[cn-test-1x2"), SizeIs(1));
  EXPECT_THAT(log_->Matching("match regexp`-\\\\d*x\\\\d*$`"), SizeIs(1));

  // The session from the special region's domain, with the three probe headers only.
  auto gshell = server_.RequestsTo(kGshellPath);
  ASSERT_THAT(gshell, SizeIs(1));
  EXPECT_EQ(gshell[0].HeaderValue("Host"), "cn-test-qzu" + suffix_);
  EXPECT_EQ(gshell[0].HeaderValue("x-vyq-instance-id"), "i-qzu");
  EXPECT_FALSE(gshell[0].HasHeader("x-vyq-session-id"));
  // The headers were checked with all six.
  auto detect = server_.RequestsTo(kDetectPath);
  ASSERT_THAT(detect, SizeIs(1));
  EXPECT_EQ(detect[0].HeaderValue("x-vyq-timestamp"), "1700000000123");
  EXPECT_EQ(detect[0].HeaderValue("x-vyq-session-id"), "s-1");
  EXPECT_TRUE(detect[0].HasHeader("x-vyq-secret-code"));
  EXPECT_THAT(log_->Matching("http authentication headers for qzu are ready"), SizeIs(1));

  // One file per header, as the other programs read them.
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000000123,60");
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-1");
  EXPECT_EQ(HeaderFile("x-vyq-instance-id"), "i-qzu");
  EXPECT_EQ(HeaderFile("x-vyq-serial-number"), "4C4C4544-0042-3510-8057");
  struct stat st;
  ASSERT_EQ(::stat((config_ / "x-vyq-session-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(config_ / "x-vyq-secret-code")) << "no code was given yet";

  // The hook gives the whole set, with a code given later.
  auto hook = apiserver::LoadGetQzuHeadersFunc();
  ASSERT_TRUE(hook);
  SetQzuToken(log::GetLogger(), "code", "c-42");
  auto headers = hook(log::GetLogger());
  EXPECT_FALSE(headers.err);
  EXPECT_EQ(headers.headers.size(), 6u);
  EXPECT_EQ(headers.headers["x-vyq-secret-code"], "c-42");
  EXPECT_EQ(HeaderFile("x-vyq-secret-code"), "c-42");
  // And the programs that read the files see the same set.
  qzuread::ResetForTest();
  qzuread::SetClockForTest([] { return int64_t{1700000000}; });
  auto fromFiles = qzuread::getQzuHeadersFromFile(log::GetLogger());
  qzuread::SetClockForTest({});
  qzuread::ResetForTest();
  ASSERT_FALSE(fromFiles.err);
  EXPECT_EQ(fromFiles.headers, headers.headers);

  // The refresh timer: every 60 s, the first run a full interval after set-up.
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(60));
  Advance(std::chrono::seconds(59));
  EXPECT_EQ(Count(kGshellPath), 1u);
  Advance(std::chrono::seconds(1));
  WaitForRefresh(2);
  EXPECT_EQ(server_.RequestsTo(kGshellPath)[1].HeaderValue("x-vyq-secret-code"), "c-42");

  // A second detection rebuilds the set but keeps the one timer.
  auto timer = QzuPingTimerForTest();
  CheckQzuRegionByZoneID(log::GetLogger(), "cn-test", suffix_);
  EXPECT_EQ(QzuPingTimerForTest(), timer);
}

TEST_F(QzuWriteTest, ZoneIdPatterns) {
  struct Case {
    const char* zoneId;
    bool special;
  };
  const std::vector<Case> cases = {
      {"cn-test-1x2", true},   {"cn-test-x", true},    {"cn-test-12x", true},
      {"cn-test-1x2\n", true}, {"cn-test-1y2", false}, {"cn-test-1x2a", false},
      {"cn-test-a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoneId);
    ResetForTest();
    apiserver::SetGetQzuHeadersFunc({});
    server_.ClearRequests();
    server_.SetReply("GET", kZoneIdPath, {200, c.zoneId});
    auto answer = CheckQzuRegionByZoneID(log::GetLogger(), "cn-test", suffix_);
    EXPECT_EQ(answer.isQzu, c.special);
    EXPECT_EQ(answer.regionId, c.special ? "cn-test-qzu" : "cn-test");
    EXPECT_EQ(static_cast<bool>(apiserver::LoadGetQzuHeadersFunc()), c.special);
    EXPECT_EQ(Count(kGshellPath), c.special ? 1u : 0u);
  }
}

TEST_F(QzuWriteTest, ZoneIdSourcesInOrder) {
  // The region's own domain fails, its special domain answers.
  server_.SetHandler("GET", kZoneIdPath, [](const server::RecordedRequest& r) {
    if (r.HeaderValue("Host").starts_with("cn-test-qzu.")) return server::Reply{200, "cn-a-3x1"};
    return server::Reply{500, "down"};
  });
  auto answer = CheckQzuRegionByZoneID(log::GetLogger(), "cn-test", suffix_);
  EXPECT_TRUE(answer.isQzu);
  const std::string first = "https://cn-test" + suffix_ + kZoneIdPath;
  const std::string second = "https://cn-test-qzu" + suffix_ + kZoneIdPath;
  EXPECT_THAT(log_->Matching("get zone-id from " + first + " failed: "), SizeIs(1));
  EXPECT_THAT(log_->Matching("get zone-id from "), SizeIs(1));
  EXPECT_THAT(log_->Matching("get zone-id[cn-a-3x1] from " + second), SizeIs(1));
  EXPECT_EQ(md_.CountFor(kMetaZoneIdPath), 0u);

  // Both fail: the metadata service decides, asked without the probe headers.
  ResetForTest();
  log_ = std::make_shared<LineWriter>();
  log::GetLogger().SetOutput(log_);
  server_.SetReply("GET", kZoneIdPath, {502, ""});
  md_.SetBody(kMetaZoneIdPath, "cn-test-2x3");
  EXPECT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test", suffix_).isQzu);
  ASSERT_EQ(md_.CountFor(kMetaZoneIdPath), 1u);
  EXPECT_EQ(md_.RequestsFor(kMetaZoneIdPath)[0].Header("x-vyq-instance-id"), "");
  EXPECT_THAT(log_->Matching("get zone-id from "), SizeIs(2));

  // All three fail: not special, nothing set up.
  ResetForTest();
  apiserver::SetGetQzuHeadersFunc({});
  server_.ClearRequests();
  md_.Set(kMetaZoneIdPath, metadata::Reply{404, ""});
  answer = CheckQzuRegionByZoneID(log::GetLogger(), "cn-test", suffix_);
  EXPECT_FALSE(answer.isQzu);
  EXPECT_EQ(answer.regionId, "cn-test");
  EXPECT_FALSE(apiserver::LoadGetQzuHeadersFunc());
  EXPECT_EQ(Count(kGshellPath), 0u);
  EXPECT_FALSE(QzuPingTimerForTest());
}

TEST_F(QzuWriteTest, AZoneIdReplyOverItsLimitIsAFailedSource) {
  // A megabyte "zone id" matching the pattern at its start: not read, not logged.
  server_.SetHandler("GET", kZoneIdPath, [](const server::RecordedRequest& r) {
    if (r.HeaderValue("Host").starts_with("cn-test-qzu.")) return server::Reply{200, "cn-a-3x1"};
    return server::Reply{200, "cn-a-3x1" + std::string(1 << 20, 'z')};
  });
  EXPECT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test", suffix_).isQzu);
  EXPECT_THAT(log_->Matching("get zone-id from https://cn-test.localhost"), SizeIs(1));
  EXPECT_THAT(log_->Matching("longer than 4096 bytes"), SizeIs(2)) << "the request and the source";
  EXPECT_THAT(log_->Matching("get zone-id[cn-a-3x1] from "), SizeIs(1));
  EXPECT_THAT(
      log_->Matching("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"),
      SizeIs(0));
}

TEST_F(QzuWriteTest, ARegionIdEndingInQzuNeedsNoZoneId) {
  auto answer = CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_);
  EXPECT_EQ(answer.regionId, "cn-test-qzu");
  EXPECT_TRUE(answer.isQzu);
  EXPECT_EQ(Count(kZoneIdPath), 0u);
  EXPECT_EQ(md_.CountFor(kMetaZoneIdPath), 0u);
  EXPECT_THAT(log_->Matching("This is a qzu instance because regionId[cn-test-qzu] ends with "
                             "'-qzu'"),
              SizeIs(1));
  auto gshell = server_.RequestsTo(kGshellPath);
  ASSERT_THAT(gshell, SizeIs(1));
  EXPECT_EQ(gshell[0].HeaderValue("Host"), "cn-test-qzu" + suffix_);
  EXPECT_TRUE(apiserver::LoadGetQzuHeadersFunc());
}

TEST_F(QzuWriteTest, RefreshFollowsTheServersInterval) {
  server_.SetReply("GET", kGshellPath,
                   {200, R"({"sessionId":"s-1","timestamp":1700000000123,"retry":10000})"});
  ASSERT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_).isQzu);
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(10)) << "the minimum is not applied at first";
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000000123,10");

  // A refresh takes the new values and raises the interval to 30 s.
  server_.SetReply("GET", kGshellPath,
                   {200, R"({"sessionId":"s-2","timestamp":1700000010000,"retry":10000})"});
  Advance(std::chrono::seconds(10));
  WaitForRefresh(2);
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(30));
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000010000,30");
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-2");
  auto headers = getQzuHeaders(log::GetLogger()).headers;
  EXPECT_EQ(headers["x-vyq-session-id"], "s-2");
  EXPECT_EQ(headers["x-vyq-timestamp"], "1700000010000");
  Advance(std::chrono::seconds(29));
  EXPECT_EQ(Count(kGshellPath), 2u);

  // "retry" as a string is no number at a refresh: 1800 s. Without "timestamp" the file
  // keeps its old content.
  server_.SetReply("GET", kGshellPath, {200, R"({"sessionId":"s-3","retry":"60000"})"});
  Advance(std::chrono::seconds(1));
  WaitForRefresh(3);
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(1800));
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000010000,30");
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-3");
  auto invalid = log_->Matching("Invalid nextInterval value in json response");
  ASSERT_THAT(invalid, SizeIs(1));
  EXPECT_THAT(invalid[0],
              HasSubstr("requestURL=\"https://cn-test-qzu" + suffix_ + kGshellPath + "\""));
  EXPECT_THAT(log_->Matching("nextInterval field not found"), IsEmpty());

  // No "retry" at all: both lines, 1800 s.
  server_.SetReply("GET", kGshellPath, {200, R"({"timestamp":1700000020000})"});
  Advance(std::chrono::seconds(1800));
  WaitForRefresh(4);
  EXPECT_THAT(log_->Matching("nextInterval field not found in json response"), SizeIs(1));
  EXPECT_THAT(log_->Matching("Invalid nextInterval value in json response"), SizeIs(2));
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000020000,1800");
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-3") << "no sessionId: kept";

  // A failed refresh keeps everything; so does a reply that is not JSON.
  server_.SetReply("GET", kGshellPath, {500, "busy"});
  Advance(std::chrono::seconds(1800));
  WaitForRefresh(5);
  EXPECT_THAT(log_->Matching("gshell check failed"), SizeIs(1));
  server_.SetReply("GET", kGshellPath, {200, "not json"});
  Advance(std::chrono::seconds(1800));
  WaitForRefresh(6);
  EXPECT_THAT(log_->Matching("invalid json"), SizeIs(1));
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(1800));
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000020000,1800");
}

TEST_F(QzuWriteTest, AnIntervalBelowOneSecondAtDetectionUsesTheMinimum) {
  server_.SetReply("GET", kGshellPath, {200, R"({"sessionId":"s-1","timestamp":5,"retry":500})"});
  ASSERT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_).isQzu);
  EXPECT_TRUE(apiserver::LoadGetQzuHeadersFunc());
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(30));
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "5,30");
  EXPECT_THAT(log_->Matching("run qzu ping timer failed"), IsEmpty());
  Advance(std::chrono::seconds(30));
  WaitForRefresh(2);
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(30));
}

// A "retry" too large for a nanosecond span is bounded before it becomes one; the timer
// starts and simply does not come due.
TEST_F(QzuWriteTest, AHugeIntervalAtDetectionIsBounded) {
  server_.SetReply("GET", kGshellPath,
                   {200, R"({"sessionId":"s-1","timestamp":5,"retry":9223372036854775807})"});
  ASSERT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_).isQzu);
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(9223372036));
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "5,9223372036");
  EXPECT_THAT(log_->Matching("run qzu ping timer failed"), IsEmpty());
}

TEST_F(QzuWriteTest, DetectionValuesFromTheReply) {
  struct Case {
    const char* reply;
    std::string session;
    std::string timestamp;  // "" for the current time
    int64_t interval;
  };
  const std::vector<Case> cases = {
      // "retry" and "timestamp" as strings still read as integers at detection.
      {R"({"sessionId":"s","timestamp":"1700000000999","retry":"60000"})", "s", "1700000000999",
       60},
      {R"({"sessionId":12,"timestamp":null,"retry":true})", "12", "0", 30},
      {R"({"sessionId":null})", "null", "", 1800},
      {"[]", "", "", 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ResetForTest();
    server_.SetReply("GET", kGshellPath, {200, c.reply});
    int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ASSERT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_).isQzu);
    int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_EQ(HeaderFile("x-vyq-session-id"), c.session);
    auto stamp = getQzuTimeStamp();
    EXPECT_EQ(stamp.nextInterval, c.interval);
    if (c.timestamp.empty()) {
      EXPECT_GE(stamp.timestamp, before);
      EXPECT_LE(stamp.timestamp, after);
    } else {
      EXPECT_EQ(stamp.text, c.timestamp);
    }
    EXPECT_EQ(HeaderFile("x-vyq-timestamp"), stamp.text + "," + std::to_string(c.interval));
  }
}

// A reply nested 128 Ki levels deep is invalid JSON to both readers; nothing of it is kept.
TEST_F(QzuWriteTest, ATooDeepReplyIsInvalidJson) {
  const std::string deep =
      R"({"sessionId":)" + std::string(1 << 17, '[') + std::string(1 << 17, ']') + "}";
  server_.SetReply("GET", kGshellPath, {200, deep});
  ASSERT_TRUE(CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_).isQzu);
  EXPECT_THAT(log_->Matching("get qzu-session-id failed: invalid json"), SizeIs(1));
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "");
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(1800));

  Advance(std::chrono::seconds(1800));
  WaitForRefresh(2);
  EXPECT_THAT(log_->Matching("invalid json"), SizeIs(2));
  EXPECT_EQ(TimerInterval(), std::chrono::seconds(1800));
}

TEST_F(QzuWriteTest, HeadersThatDoNotWorkLeaveTheGeneralHeadersInUse) {
  server_.SetReply("GET", kGshellPath, {500, ""});
  server_.SetReply("GET", kDetectPath, {403, "denied"});
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto answer = CheckQzuRegionByZoneID(log::GetLogger(), "cn-test-qzu", suffix_);
  EXPECT_TRUE(answer.isQzu) << "still a special region";
  EXPECT_THAT(log_->Matching("get qzu-session-id failed: unexpected HTTP(S) status code 500"),
              SizeIs(1));
  EXPECT_THAT(log_->Matching("get qzu-session-id failed: invalid json"), SizeIs(1));
  EXPECT_THAT(log_->Matching("http authentication headers for qzu not ready"), SizeIs(1));
  EXPECT_FALSE(apiserver::LoadGetQzuHeadersFunc());
  EXPECT_FALSE(QzuPingTimerForTest());
  // An empty session id, the current time and 1800 s are stored all the same.
  EXPECT_TRUE(fs::exists(config_ / "x-vyq-session-id"));
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "");
  auto stamp = getQzuTimeStamp();
  EXPECT_GE(stamp.timestamp, before);
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), stamp.text + ",1800");
}

TEST_F(QzuWriteTest, TokensAndTheirFiles) {
  SetQzuToken(log::GetLogger(), "other", "x");
  EXPECT_EQ(getQzuToken("other"), "");
  EXPECT_THAT(fs::directory_iterator(config_) == fs::directory_iterator(), true)
      << "no file for an unknown key";
  SetQzuToken(log::GetLogger(), "session", "s-7");
  SetQzuToken(log::GetLogger(), "code", "c-7");
  EXPECT_EQ(getQzuToken("session"), "s-7");
  EXPECT_EQ(getQzuToken("code"), "c-7");
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-7");
  // Rewritten whole, never appended.
  SetQzuToken(log::GetLogger(), "code", "c");
  EXPECT_EQ(HeaderFile("x-vyq-secret-code"), "c");
  setQzuTimeStamp(log::GetLogger(), 1700000000123, 45);
  EXPECT_EQ(getQzuTimeStamp().text, "1700000000123");
  EXPECT_EQ(HeaderFile("x-vyq-timestamp"), "1700000000123,45");
  EXPECT_EQ(waits_.load(), 0);
}

TEST_F(QzuWriteTest, AReaderHoldingItsLockMakesTheWriterRetry) {
  SetQzuToken(log::GetLogger(), "session", "s-old");
  base::UniqueFd reader(::open((config_ / "x-vyq-session-id").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(base::TryLockShared(reader.Get()));
  // The reader lets go while the writer waits.
  SetRetryWaitForTest([&] {
    ++waits_;
    (void)base::Unlock(reader.Get());
  });
  SetQzuToken(log::GetLogger(), "session", "s-new");
  EXPECT_EQ(waits_.load(), 1);
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-new");

  // A reader that keeps its lock: the value stays in memory only, and the log names the
  // header and the file but not the value.
  ASSERT_TRUE(base::TryLockShared(reader.Get()));
  SetRetryWaitForTest([&] { ++waits_; });
  SetQzuToken(log::GetLogger(), "session", "s-secret");
  EXPECT_EQ(waits_.load(), 2);
  EXPECT_EQ(getQzuToken("session"), "s-secret");
  EXPECT_EQ(HeaderFile("x-vyq-session-id"), "s-new");
  auto failed = log_->Matching((config_ / "x-vyq-session-id").string());
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr("x-vyq-session-id"));
  EXPECT_THAT(log_->Text(), Not(HasSubstr("s-secret")));
}

TEST_F(QzuWriteTest, SerialNumberFromDmidecode) {
  struct Case {
    const char* output;
    const char* want;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"\tUUID: abc-DEF-1\n\tUUID: second\n", "abc-DEF-1",
       "get serial number by dmidecode: abc-DEF-1"},
      {"no such line\n", "", "get serial number by dmidecode failed: exit status 1"},
      {"UUID:\n", "", "get serial number by dmidecode failed, output of dmidecode unknown: `UUID:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    SetDmidecode(c.output);
    EXPECT_EQ(getSerialNumberByDmidecode(log::GetLogger()), c.want);
    EXPECT_THAT(log_->Matching(c.logged), SizeIs(1));
  }
  md_.Set("/latest/meta-data/instance-id", metadata::Reply{500, ""});
  EXPECT_EQ(getInstanceId(log::GetLogger()), "unknown");
  EXPECT_THAT(log_->Matching("get instance from meta server failed: "), SizeIs(1));
}

}  // namespace
}  // namespace morvex::qzuwrite
