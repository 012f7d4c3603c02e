#include "agent/pluginmanager/checktimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "agent/pluginmanager/checktimer_test_support.h"

namespace morvex::pluginmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::Eventually;
using testsupport::kReportPath;
using testsupport::kStart;
using vyqpluginmanager::kPluginTypeOnce;

constexpr char kProgram[] = "vyq-plugin-manager";

std::string Call(const std::string& args) { return std::string(kProgram) + " " + args; }

// Gone, or ended and waiting for its parent.
bool ProcessGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

class CheckTimerTest : public testsupport::CheckTimerTest {
 protected:
  void WriteConf(const std::string& text) {
    WriteText(root_ + "/D/config/PluginCheckInterval", text);
  }
};

TEST_F(CheckTimerTest, IntervalOverrides) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    int64_t scan, pull, update, list;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 900, 300, 1800, 86400},
      {"two entries", "pluginHealthScanInterval=120,pluginHealthPullInterval=60", 120, 60, 1800,
       86400},
      {"lines without a comma", "pluginHealthScanInterval=120\npluginHealthPullInterval=60\n", 900,
       300, 1800, 86400},
      {"blanks around =", "pluginHealthScanInterval = 120", 900, 300, 1800, 86400},
      {"signs, blanks, empty and unknown entries",
       " pluginUpdateCheckInterval=+30 , ,unknownKey=5,,pluginListReportInterval=-5\n", 900, 300,
       30, -5},
      {"not one number", "pluginHealthScanInterval=1=2,pluginHealthPullInterval=6x,=7", 900, 300,
       1800, 86400},
      {"zero", "pluginHealthPullInterval=0", 900, 0, 1800, 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest(Hooks());
    std::filesystem::remove(root_ + "/D/config/PluginCheckInterval");
    if (c.text) WriteConf(*c.text);
    loadIntervalConf();
    EXPECT_EQ(pluginHealthScanInterval.load(), c.scan);
    EXPECT_EQ(pluginHealthPullInterval.load(), c.pull);
    EXPECT_EQ(pluginUpdateCheckInterval.load(), c.update);
    EXPECT_EQ(pluginListReportInterval.load(), c.list);
  }
  EXPECT_TRUE(Logged("pluginUpdateCheckIntervalSeconds is init as 30 seconds"));
}

// Interval 0 keeps a job from ever starting; a negative one lets it run once.
TEST_F(CheckTimerTest, StartWithZeroAndNegativeIntervals) {
  TestHooks hooks = TimerHooks();
  ResetForTest(hooks);
  WriteConf(
      "pluginHealthScanInterval=0,pluginHealthPullInterval=-5,pluginUpdateCheckInterval=0,"
      "pluginListReportInterval=100000");
  InitPluginCheckTimer();
  WaitTasksForTest();
  const std::string pullRan = "so cancel this pluginHealthCheckPull";
  const std::string listRan = "pluginLocalListReport: start";
  ASSERT_TRUE(Eventually([&] { return writer_->Count(pullRan) == 1; }));
  // Idle before the clock moves on: a tick while the job runs would be skipped.
  ASSERT_TRUE(Settled(listRan, 1, &TimersForTest::listReport));
  EXPECT_TRUE(Logged(
      "InitPluginCheckTimer: pluginHealthScanTimer run err: cannot set interval time with 0"));
  EXPECT_TRUE(
      Logged("InitPluginCheckTimer: pluginUpdateTimer run err: cannot set interval time with 0"));
  EXPECT_TRUE(Logged("InitPluginCheckTimer:pluginLocalListReport timer run"));

  // The first delays: the lower bound plus up to 60 s (the random source gives its bound).
  std::vector<base::Duration> delays = Sleeps();
  std::sort(delays.begin(), delays.end());
  EXPECT_THAT(delays,
              ElementsAre(std::chrono::milliseconds(59999), std::chrono::milliseconds(119999),
                          std::chrono::milliseconds(239999)));

  // Long after: the list report ran again, the pull did not.
  clock_->Advance(std::chrono::seconds(100000));
  ASSERT_TRUE(Settled(listRan, 2, &TimersForTest::listReport)) << LogText();
  EXPECT_EQ(writer_->Count(pullRan), 1u);
  EXPECT_FALSE(Logged("pluginHealthCheckScan: start"));
  EXPECT_FALSE(Logged("pluginUpdateCheck start"));
}

TEST_F(CheckTimerTest, ScanWithoutPersistentPlugins) {
  pluginHealthCheckScan();
  EXPECT_TRUE(Logged("pluginHealthCheckScan: there is no plugin"));

  Install("a", "1.0", kPluginTypeOnce);
  Install("b", "2.0", kPluginTypeOnce);
  Install("gone", "1.0", kPluginTypeOnce, "", 0, true);
  pluginHealthCheckScan();
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(Reports(), ElementsAre(ElementsAre("a ONCE_INSTALLED 1.0", "b ONCE_INSTALLED 2.0")));
  auto body = server_.RequestsTo(kReportPath).at(0).body;
  EXPECT_EQ(body, R"({"plugin":[{"name":"a","status":"ONCE_INSTALLED","version":"1.0"},)"
                  R"({"name":"b","status":"ONCE_INSTALLED","version":"2.0"}]})"
                  "\n");
}

TEST_F(CheckTimerTest, ScanReportsRunningAndRestartsTheOthers) {
  // 150 two-byte characters and 40 digits: cut to whole characters within 255 and 32 bytes.
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "\xc3\xa9";
  const std::string longVersion(40, '7');
  Install("once", "1.0", kPluginTypeOnce);
  Install("run", "1.0");
  Install("fail30", "1.0", vyqpluginmanager::kPluginTypePersist, "30");
  Install("fail600", "1.0", vyqpluginmanager::kPluginTypePersist, "600");
  Install("gone", "1.0");
  StatusList(R"([{"name": "run", "status": "PERSIST_RUNNING", "version": "1.0"},
                 {"name": ")" +
             longName + R"(", "status": "PERSIST_RUNNING", "version": ")" + longVersion + R"("},
                 {"name": "fail30", "status": "PERSIST_FAIL", "version": "1.0"},
                 {"name": "fail600", "status": "PERSIST_FAIL", "version": "1.0"},
                 {"name": "unrecorded", "status": "PERSIST_UNKNOWN", "version": "1.0"},
                 {"name": "-rf", "status": "PERSIST_FAIL", "version": "1.0"},
                 {"name": "gone", "status": "REMOVED", "version": "1.0"}])");
  pluginHealthCheckScan();
  WaitTasksForTest();

  EXPECT_THAT(Reports(),
              ElementsAre(ElementsAre(
                  "once ONCE_INSTALLED 1.0", "run PERSIST_RUNNING 1.0",
                  longName.substr(0, 254) + " PERSIST_RUNNING " + longVersion.substr(0, 32))));
  EXPECT_THAT(Calls(),
              UnorderedElementsAre(Call("--status"), Call("-e --local -P fail30 -p --start"),
                                   Call("-e --local -P fail600 -p --start"),
                                   Call("-e --local -P unrecorded -p --start")));
  // Each restart with its own record's limit (60 s without one), after up to 10 s.
  EXPECT_TRUE(Logged("commandArguments[-e --local -P fail30 -p --start] timeout[30]"));
  EXPECT_TRUE(Logged("commandArguments[-e --local -P fail600 -p --start] timeout[600]"));
  EXPECT_TRUE(Logged("commandArguments[-e --local -P unrecorded -p --start] timeout[60]"));
  EXPECT_TRUE(Logged("commandArguments[--status] timeout[120]"));
  const std::vector<base::Duration> sleeps = Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(9999)), 3);
  EXPECT_TRUE(Logged("plugin[-rf] is not running"));
  EXPECT_TRUE(Logged("plugin name[-rf] cannot be passed on"));
}

TEST_F(CheckTimerTest, ScanWithFailedOrUnreadableStatusRun) {
  Install("once", "1.0", kPluginTypeOnce);
  Install("run", "1.0");
  const std::string list = R"([{"name": "run", "status": "PERSIST_RUNNING", "version": "1.0"}])";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> reported;  // empty: no report
    const char* logged;
  };
  const Case cases[] = {
      {"a list, whatever the exit code",
       [&] { StatusList(list, 3); },
       {"once ONCE_INSTALLED 1.0", "run PERSIST_RUNNING 1.0"},
       "exitCode[3]"},
      {"no list",
       [&] { StatusList("Load installed_plugins err"); },
       {"once ONCE_INSTALLED 1.0"},
       "json.Unmarshal pluginStatusList error"},
      {"a list of the wrong shape",
       [&] { StatusList(R"({"name": "run"})"); },
       {"once ONCE_INSTALLED 1.0"},
       "json.Unmarshal pluginStatusList error"},
      {"a list behind 5 MiB of blanks",
       [&] { StatusList(list + std::string(5 << 20, ' ')); },
       {"once ONCE_INSTALLED 1.0"},
       "the output is longer than 4194304 bytes"},
      {"no program", [&] { doubles_->Remove(kProgram); }, {}, "pluginHealthCheckScan: cmd run err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    writer_->Clear();
    c.arrange();
    pluginHealthCheckScan();
    if (c.reported.empty()) {
      EXPECT_THAT(Reports(), IsEmpty());
    } else {
      EXPECT_THAT(Reports(), ElementsAre(c.reported));
    }
    EXPECT_TRUE(Logged(c.logged)) << LogText();
  }
}

TEST_F(CheckTimerTest, ScanReportRetries) {
  Install("once", "1.0", kPluginTypeOnce);
  struct Case {
    int failures;
    size_t posts;
    bool accepted;
  };
  for (const Case& c : {Case{3, 4, true}, Case{4, 4, false}}) {
    SCOPED_TRACE(c.failures);
    server_.ClearRequests();
    writer_->Clear();
    ResetForTest(Hooks());
    sleeps_.clear();
    auto failed = std::make_shared<std::atomic<int>>(0);
    server_.SetHandler("POST", kReportPath, [failed, c](const server::RecordedRequest&) {
      if (failed->fetch_add(1) < c.failures) return server::Reply(503, "busy");
      return server::Reply(200, R"({"scanInterval": 1200})");
    });
    pluginHealthCheckScan();
    EXPECT_EQ(server_.RequestsTo(kReportPath).size(), c.posts);
    EXPECT_THAT(Sleeps(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2),
                                      std::chrono::seconds(2)));
    EXPECT_EQ(Logged("pluginHealthCheckScan success"), c.accepted);
    EXPECT_EQ(Logged("pluginHealthCheckScan: post pluginStatusList fail"), !c.accepted);
    EXPECT_EQ(pluginHealthScanInterval.load(), c.accepted ? 1200 : 900);
  }
}

TEST_F(CheckTimerTest, ScanAppliesTheReply) {
  Install("once", "1.0", kPluginTypeOnce);
  struct Case {
    const char* reply;
    int64_t scan, pull;
    bool lazy;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"scanInterval": 120, "pullInterval": 90, "reportType": 1})", 120, 90, true,
       "pluginHealthCheckScan: lazyReport switch to [on]"},
      {R"({"scanInterval": 0, "pullInterval": -3, "reportType": 7})", 120, 90, true,
       "refresh pluginHealthScanTimer nextInterval [120] second"},
      {R"({"code": 200})", 120, 90, false, "pluginHealthCheckScan: lazyReport switch to [off]"},
      {R"({"scanInterval": "60"})", 120, 90, false,
       "pluginHealthCheckScan: parse PluginStatusResponse from resp fail"},
      {"<html>", 120, 90, false,
       "pluginHealthCheckScan: parse PluginStatusResponse from resp fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    writer_->Clear();
    server_.SetReply("POST", kReportPath, server::Reply(200, c.reply));
    pluginHealthCheckScan();
    EXPECT_EQ(pluginHealthScanInterval.load(), c.scan);
    EXPECT_EQ(pluginHealthPullInterval.load(), c.pull);
    EXPECT_EQ(LazyReportForTest(), c.lazy);
    EXPECT_TRUE(Logged(c.logged)) << LogText();
  }
}

// A reply without a new interval still restarts the scan timer's wait: the next scan comes
// one interval after this one's report.
TEST_F(CheckTimerTest, ScanTimerWaitsFromTheReport) {
  ResetForTest(TimerHooksMovingOn(std::chrono::seconds(2)));
  WriteConf("pluginHealthPullInterval=0,pluginUpdateCheckInterval=0,pluginListReportInterval=0");
  Install("once", "1.0", kPluginTypeOnce);
  // Every third post is taken: a scan takes two pauses of 2 s on the fake clock.
  auto posts = std::make_shared<std::atomic<int>>(0);
  server_.SetHandler("POST", kReportPath, [posts](const server::RecordedRequest&) {
    if (posts->fetch_add(1) % 3 != 2) return server::Reply(503, "");
    return server::Reply(200, R"({"scanInterval": 0})");
  });
  auto settled = [&](size_t n) {
    return Settled("pluginHealthCheckScan success", n, &TimersForTest::scan);
  };
  InitPluginCheckTimer();
  WaitTasksForTest();
  ASSERT_TRUE(settled(1));
  clock_->Advance(std::chrono::seconds(899));
  ASSERT_TRUE(settled(1));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(pluginHealthScanInterval.load(), 900);
}

class PullTest : public CheckTimerTest {
 protected:
  void SetUp() override {
    CheckTimerTest::SetUp();
    StatusList("[]");
  }
  // A scan now (which reports nothing: no plug-in runs), then the clock moved on.
  void ScanThenWait(std::chrono::seconds later) {
    pluginHealthCheckScan();
    clock_->Advance(later);
    server_.ClearRequests();
  }
};

TEST_F(PullTest, WaitsForAndKeepsClearOfTheScan) {
  Install("p", "1.0");
  WriteHeartbeat("p", "1.0", 0);
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> scanAgo;  // none: no scan yet
    std::vector<base::Duration> sleeps;
    bool reported;
    const char* logged;
  };
  const Case cases[] = {
      {"before the first scan",
       std::nullopt,
       {},
       false,
       "will start in [-1699999100] seconds, less than avoidTime[60]"},
      {"30 s after a scan",
       std::chrono::seconds(30),
       {std::chrono::seconds(30)},
       true,
       "started [30] seconds ago, need wait [30] second for avoidTime[60]"},
      {"60 s after a scan", std::chrono::seconds(60), {}, true, "pluginHealthCheckPull success"},
      {"50 s before the next scan",
       std::chrono::seconds(850),
       {},
       false,
       "will start in [50] seconds, less than avoidTime[60], so cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTest(Hooks());
    if (c.scanAgo) ScanThenWait(*c.scanAgo);
    WriteHeartbeat("p", "1.0", 0);
    server_.ClearRequests();
    writer_->Clear();
    sleeps_.clear();
    pluginHealthCheckPull();
    EXPECT_EQ(Sleeps(), c.sleeps);
    EXPECT_EQ(Reports().size(), c.reported ? 1u : 0u);
    EXPECT_TRUE(Logged(c.logged)) << LogText();
  }
}

TEST_F(PullTest, JudgesHeartbeats) {
  Install("p65", "1.0");
  Install("p66", "1.0", vyqpluginmanager::kPluginTypePersist, "", 60);
  Install("future", "1.0");
  Install("fifo", "1.0");
  Install("junk", "1.0");
  Install("missing", "1.0");
  Install("removed", "1.0", vyqpluginmanager::kPluginTypePersist, "", 60, true);
  Install("once", "1.0", kPluginTypeOnce);
  Install("-x", "1.0");
  ScanThenWait(std::chrono::seconds(100));
  WriteHeartbeat("p65", "1.0", 65);
  WriteHeartbeat("p66", "1.0", 66);
  WriteHeartbeat("future", "1.0", -1000);
  WriteHeartbeat("removed", "1.0", 0);
  WriteHeartbeat("once", "1.0", 0);
  WriteHeartbeat("-x", "1.0", 0);
  WriteText(HeartbeatPath("junk", "1.0"), "12x");
  std::filesystem::create_directories(PluginDir() + "/fifo/1.0");
  ASSERT_EQ(::mkfifo(HeartbeatPath("fifo", "1.0").c_str(), 0644), 0);

  pluginHealthCheckPull();
  EXPECT_THAT(Reports(), ElementsAre(ElementsAre("p65 PERSIST_RUNNING 1.0", "p66 PERSIST_FAIL 1.0",
                                                 "future PERSIST_RUNNING 1.0")));
  EXPECT_TRUE(Logged("Read heartbeat file err, heartbeat[" + HeartbeatPath("fifo", "1.0")));
  EXPECT_TRUE(Logged("Parse heartbeat file err, heartbeat[" + HeartbeatPath("junk", "1.0")));
  EXPECT_FALSE(Logged("heartbeat[" + HeartbeatPath("missing", "1.0")));
  EXPECT_TRUE(Logged("plugin name[-x] or version[1.0] is no path element"));
  EXPECT_THAT(Calls(), ElementsAre(Call("--status")));  // the scan's only

  // Times at the ends of the range neither overflow nor count as fresh.
  WriteText(HeartbeatPath("p65", "1.0"), "-9223372036854775808");
  WriteText(HeartbeatPath("p66", "1.0"), "9223372036854775807");
  server_.ClearRequests();
  pluginHealthCheckPull();
  EXPECT_THAT(Reports(), ElementsAre(ElementsAre("p65 PERSIST_FAIL 1.0", "p66 PERSIST_RUNNING 1.0",
                                                 "future PERSIST_RUNNING 1.0")));
}

TEST_F(PullTest, LazyReportsChangesAndRetriesAFailedOne) {
  Install("p", "1.0");
  StatusList(R"([{"name": "p", "status": "PERSIST_RUNNING", "version": "1.0"}])");
  server_.SetReply("POST", kReportPath, server::Reply(200, R"({"reportType": 1})"));
  ScanThenWait(std::chrono::seconds(100));
  ASSERT_TRUE(LazyReportForTest());
  WriteHeartbeat("p", "1.0", 0);

  pluginHealthCheckPull();
  EXPECT_EQ(Reports().size(), 1u) << "the first pull reports";
  pluginHealthCheckPull();
  EXPECT_EQ(Reports().size(), 1u) << "nothing changed";

  WriteHeartbeat("p", "1.0", 1000);
  server_.SetReply("POST", kReportPath, server::Reply(500, ""));
  pluginHealthCheckPull();
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_TRUE(Logged("pluginHealthCheckPull fail: post pluginStatusList fail"));
  server_.SetReply("POST", kReportPath, server::Reply(200, R"({"reportType": 1})"));
  pluginHealthCheckPull();
  EXPECT_EQ(Reports().size(), 3u) << "the change the server did not take is sent again";
  EXPECT_THAT(Reports().back(), ElementsAre("p PERSIST_FAIL 1.0"));

  Install("q", "1.0");
  WriteHeartbeat("q", "1.0", 0);
  pluginHealthCheckPull();
  EXPECT_THAT(Reports().back(), ElementsAre("p PERSIST_FAIL 1.0", "q PERSIST_RUNNING 1.0"));
  pluginHealthCheckPull();
  EXPECT_EQ(Reports().size(), 4u);

  // A scan's reply turns lazy reporting off: every pull reports again.
  server_.SetReply("POST", kReportPath,
                   server::Reply(200, R"({"reportType": 0, "pullInterval": 30})"));
  pluginHealthCheckScan();
  EXPECT_FALSE(LazyReportForTest());
  EXPECT_EQ(pluginHealthPullInterval.load(), 30);
  const size_t before = Reports().size();
  pluginHealthCheckPull();
  pluginHealthCheckPull();
  EXPECT_EQ(Reports().size(), before + 2);
}

TEST_F(CheckTimerTest, KillGroupOnFailure) {
  const std::string sleeperFile = root_ + "/sleeper";
  auto script = [&](int code) {
    return "#!/bin/sh\nsleep 300 >/dev/null 2>&1 &\necho $! > " + sleeperFile + "\nexit " +
           std::to_string(code) + "\n";
  };
  struct Case {
    const char* name;
    int exitCode;
    bool killed;
  };
  for (const Case& c : {Case{"exit 3", 3, true}, Case{"exit 0", 0, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        initdoubles::InitDoubles::WriteScript(doubles_->BinDir() + "/leaver", script(c.exitCode)));
    process::RunResult r = syncRunKillGroup("", "leaver", {}, {}, {}, 30);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_FALSE(r.err);
    const pid_t sleeper = std::stoi(ReadText(sleeperFile));
    if (c.killed) {
      EXPECT_TRUE(Eventually([&] { return ProcessGone(sleeper); }));
    } else {
      EXPECT_FALSE(ProcessGone(sleeper));
      ::kill(sleeper, SIGKILL);
    }
  }
  // Nothing started, nothing signalled.
  process::RunResult missing = syncRunKillGroup("", "no-such-program-here", {}, {}, {}, 5);
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(missing.status, process::kStatusFail);
  EXPECT_TRUE(Logged("not success, will kill all child process"));
}

}  // namespace
}  // namespace morvex::pluginmanager
