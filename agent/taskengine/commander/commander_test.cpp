// The commander task processor: its table of running submissions, and whole tasks through
// the task engine against the fake commander program, installed as the container commander
// in a temporary tree, with the agent's real PellonAgent service on a central socket in a
// TMPDIR of the test's own.
#include "agent/taskengine/commander/commander.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent/commandermanager/commandermanager.h"
#include "agent/commandermanager/processutil/processutil.h"
#include "agent/pluginmanager/checktimer.h"
#include "agent/taskengine/outputbuffer/outputbuffer.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/task.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "base/base64.h"
#include "base/fd.h"
#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/vyqpluginmanager/test_support.h"
#include "interprocess/commander/commander_error.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/server/server.h"
#include "testing/fakecommander/fakecommander.h"
#include "testing/fakecommander/harness.h"

namespace morvex::commander {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr char kName[] = "VYQ-FYX-ContainerCommander";
constexpr char kRunPath[] = "bin/fake_commander";
constexpr char kFinish[] = "/tarsk/api/v1/task/finish";
constexpr char kTimeout[] = "/tarsk/api/v1/task/timeout";
constexpr char kError[] = "/tarsk/api/v1/task/error";
constexpr char kInvalid[] = "/tarsk/api/v1/task/invalid";
const char* kReportPaths[] = {"/tarsk/api/v1/task/running", kFinish, kTimeout, kError, kInvalid,
                              "/tarsk/api/v1/task/stopped"};

using fakecommander::WaitUntil;

std::string CodeOf(const base::Error& err) {
  const auto* c = err.As<CommanderError>();
  return c ? c->code + "." + c->subCode : "";
}

// --- the table and one run's state, without a commander ---

class Other final : public server::Submission {
 public:
  void WriteOutput(const std::string&) override {}
  void SetFinalStatus(int, int, std::optional<base::Error>) override {}
};

TEST(SubmissionTableTest, FindEnterAndRemove) {
  EXPECT_EQ(FindCommanderTask("t_none").error().Message(), "submission not exist");
  auto run = std::make_shared<RunningSubmission>(process::Output{}, process::Output{});
  ASSERT_TRUE(EnterSubmission("t_1", run));
  auto found = FindCommanderTask("t_1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), run.get());
  auto again = EnterSubmission("t_1", std::make_shared<Other>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "submission duplicated");
  EXPECT_EQ(FindCommanderTask("t_1")->get(), run.get());  // the first entry stays

  ASSERT_TRUE(EnterSubmission("t_2", std::make_shared<Other>()));
  EXPECT_EQ(FindCommanderTask("t_2").error().Message(), "type convert failed");

  RemoveSubmission("t_1", nullptr);  // not this entry: stays
  EXPECT_TRUE(FindCommanderTask("t_1"));
  RemoveSubmission("t_1", run.get());
  auto t2 = FindCommanderTask("t_2");
  RemoveSubmission("t_2", nullptr);
  EXPECT_FALSE(FindCommanderTask("t_1"));
}

TEST(SubmissionTableTest, WritersFinalStatusAndTheEnd) {
  // The output writer wins over the error writer; pieces land in their order of arrival.
  process::SafeBuffer out, err;
  RunningSubmission both{process::Output(out), process::Output(err)};
  both.WriteOutput("two\n");
  both.WriteOutput("one\n");
  EXPECT_EQ(out.String(), "two\none\n");
  EXPECT_EQ(err.String(), "");
  RunningSubmission errOnly{process::Output{}, process::Output(err)};
  errOnly.WriteOutput("e");
  EXPECT_EQ(err.String(), "e");
  RunningSubmission none{process::Output{}, process::Output{}};
  none.WriteOutput("nowhere");

  // A pipe descriptor; after the end nothing more is written.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  base::UniqueFd r(p[0]), w(p[1]);
  RunningSubmission piped{process::Output::Fd(w.Get()), process::Output{}};
  piped.WriteOutput("abc");
  piped.End();
  piped.WriteOutput("late");
  char buf[16];
  EXPECT_EQ(::read(r.Get(), buf, sizeof buf), 3);

  // The first final status counts; the time-out after it changes nothing.
  RunningSubmission first{process::Output{}, process::Output{}};
  EXPECT_FALSE(first.WaitDone(std::chrono::steady_clock::now() + 10ms));
  first.SetFinalStatus(3, 0, std::nullopt);
  first.SetFinalStatus(0, 1, base::Error("second"));
  first.TimeOut();
  EXPECT_TRUE(first.WaitDone(std::chrono::steady_clock::now()));
  auto r1 = first.Result();
  EXPECT_EQ(r1.exitCode, 3);
  EXPECT_EQ(r1.status, 0);
  EXPECT_FALSE(r1.err);

  // The time-out first: status 2, exit code untouched, later statuses ignored.
  RunningSubmission late{process::Output{}, process::Output{}};
  late.TimeOut();
  late.SetFinalStatus(-1, 1, base::Error("exit"));
  auto r2 = late.Result();
  EXPECT_EQ(r2.exitCode, 0);
  EXPECT_EQ(r2.status, process::kStatusTimeout);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(r2.err->Message(),
            "CommanderTaskError.StatusUpdateTimeout: commander not report task status before "
            "timeout");
}

TEST(CommanderProcessorTest, IdsParametersAndCallsWithoutACommander) {
  models::RunTaskInfo info;
  info.TaskId = "t-7";
  auto a = NewCommanderProcessor(info, 60, {}, "VYQ Odd&Name");
  auto b = NewCommanderProcessor(info, 60, {}, "VYQ Odd&Name");
  ASSERT_TRUE(a && b);
  EXPECT_THAT((*a)->SubmissionId(), MatchesRegex("t-7_[0-9a-f]{8}"));
  EXPECT_NE((*a)->SubmissionId(), (*b)->SubmissionId());
  EXPECT_EQ((*a)->ExtraTarskParams(), "&commanderName=VYQ+Odd%26Name");

  // No pre-check got a commander: every call fails without being made.
  CommanderProcessor& p = **a;
  const std::string noClient = "StartCommanderFailed.ClientNotCreated";
  EXPECT_EQ(CodeOf(p.Prepare("echo").error()), noClient);
  EXPECT_EQ(p.CommandContent, "");
  EXPECT_EQ(CodeOf(p.Cancel().error()), noClient);
  EXPECT_EQ(CodeOf(p.Cleanup(true).error()), noClient);
  EXPECT_EQ(CodeOf(p.SideEffect().error()), noClient);
  process::RunResult r = p.SyncRun({}, {}, {});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.status, process::kStatusFail);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(CodeOf(*r.err), noClient);
  EXPECT_FALSE(FindCommanderTask(p.SubmissionId()));  // the entry went with the run
}

// --- whole tasks through the fake commander ---

class CommanderTaskTest : public vyqpluginmanager::testsupport::ServerInstallation {
 protected:
  void SetUp() override {
    ServerInstallation::SetUp();
    events_ = fakecommander::EventLog(root_ + "/events");
    central_.emplace(root_ + "/tmp");
    server_.SetReply("POST", "/tarsk/api/v1/plugin/list", morvex::server::Reply(503, "down"));
    for (const char* path : kReportPaths) {
      server_.SetReply("POST", path, morvex::server::Reply(200, "{}"));
    }
    taskengine::SetReportRetryWaitForTest(10ms);
    SetCallMarginForTest(1s);
    InstallSubmissionLookup();
    InstallFake();
    commandermanager::InitCommanderManager("");
  }

  void TearDown() override {
    events_.KillStarted();
    flagging::ResetMarkerFlagsForTest();
    SetCallMarginForTest(0ms);
    taskengine::SetReportRetryWaitForTest(2s);
    central_.reset();
    server::SetCommanderLookup(nullptr);
    pluginmanager::SetUpdateHandler(nullptr);
    ServerInstallation::TearDown();
  }

  void InstallFake(fakecommander::Settings settings = {}) {
    const std::string bin = PluginDir() + "/" + kName + "/1.0/bin";
    fs::create_directories(bin);
    fs::copy_file(FAKE_COMMANDER_PATH, bin + "/fake_commander",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin + "/fake_commander", fs::perms(0755));
    settings.name = kName;
    settings.events = events_.Path();
    fakecommander::WriteSettings(bin, settings);
    vyqpluginmanager::PluginInfo p = Plugin(kName, "1.0", vyqpluginmanager::kPluginTypeCommander);
    p.RunPath = kRunPath;
    p.OSType = "linux";
    p.CommanderInfo = {"c.pid", "unix", "c.sock", "v1"};
    ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));
  }

  // Switches the task output to the plain buffer, as the marker file does at start-up.
  void DisableRingbuffer() {
    auto dir = pathutil::GetConfigPath();
    ASSERT_TRUE(dir);
    fs::create_directories(*dir);
    std::ofstream(*dir + "/disable_taskoutput_ringbuffer").flush();
    ASSERT_TRUE(flagging::DetectTaskOutputRingbufferDisabled().value_or(false));
  }

  // A container task whose container's name chooses the fake's behaviour.
  std::shared_ptr<taskengine::Task> NewTask(const std::string& id, const std::string& behaviour,
                                            int32_t logQuota = 12000) {
    models::RunTaskInfo r;
    r.TaskId = id;
    r.InvokeVersion = 1;
    r.CommandType = "RunShellScript";
    r.Content = base::Base64Encode("echo " + id + "\n");
    r.TimeOut = "2";
    r.Repeat = "Once";
    r.ContainerId = "c1";
    r.ContainerName = behaviour;
    r.Password = "pw-never-logged";
    r.Output.Interval = 1000;
    r.Output.LogQuota = logQuota;
    auto task = taskengine::NewTask(std::move(r), std::nullopt, nullptr, nullptr);
    EXPECT_TRUE(task);
    return *task;
  }

  std::vector<std::string> Events() const { return events_.Lines(); }
  // The calls the fake received for the task, by method name, in order.
  std::vector<std::string> CallsOf(const std::string& taskId) const {
    std::vector<std::string> calls;
    for (const auto& e : Events()) {
      std::smatch m;
      static const std::regex call("call (\\w+) (\\S+)_[0-9a-f]{8}.*");
      if (std::regex_match(e, m, call) && m[2] == taskId) calls.push_back(m[1]);
    }
    return calls;
  }
  std::string SubmissionOf(const std::string& taskId) const {
    for (const auto& e : Events()) {
      if (e.starts_with("call SubmitScript " + taskId + "_")) return e.substr(18);
    }
    return "";
  }
  // The one report of the task, on whichever path it went.
  std::pair<std::string, morvex::server::RecordedRequest> ReportOf(
      const std::string& taskId) const {
    std::pair<std::string, morvex::server::RecordedRequest> found;
    int n = 0;
    for (const char* path : {kFinish, kTimeout, kError, kInvalid}) {
      for (const auto& r : server_.RequestsTo(path)) {
        if (r.query.find("taskId=" + taskId + "&") != std::string::npos) {
          found = {path, r};
          ++n;
        }
      }
    }
    EXPECT_EQ(n, 1) << taskId;
    return found;
  }

  std::optional<fakecommander::PrivateCentral> central_;
  fakecommander::EventLog events_{""};  // in root_, once SetUp made it
};

const std::vector<std::string> kFullOrder = {"PreCheckScript", "PrepareScript", "SubmitScript",
                                             "CleanUpSubmitted", "DisposeSubmission"};

TEST_F(CommanderTaskTest, Behaviours) {
  struct Row {
    std::string behaviour;
    bool plain = false;  // the plain buffer instead of the ring
    std::string path;    // the final report
    std::string query;   // a piece of its query
    std::string body;
    std::vector<std::string> calls = kFullOrder;
    std::chrono::milliseconds minTime{0}, maxTime{4s};
    int32_t code = 0;  // of the run
  };
  const std::string params = "&commanderName=VYQ-FYX-ContainerCommander&commanderVersion=1.0";
  const std::vector<Row> rows = {
      {"normal", false, kFinish, "&exitCode=0&dropped=0", "echo t-0\n"},
      {"normal", true, kFinish, "&exitCode=0&dropped=0", "echo t-1\n"},
      {"pieces-2-1", false, kFinish, "&exitCode=0", "two\none\n"},
      {"pieces-2-1", true, kFinish, "&exitCode=0", "two\none\n"},
      {"finalise-twice", false, kFinish, "&exitCode=3", "first\n"},
      {"never-finalises", false, kTimeout, "&exitCode=0", "early\n", kFullOrder, 4500ms, 9s},
      {"never-finalises", true, kTimeout, "&exitCode=0", "early\n", kFullOrder, 4500ms, 9s},
      {"exits-while-running",
       false,
       kError,
       "&exitCode=-1&dropped=0&errCode=-7&errDesc=ExecuteScriptFailed%3A+CommanderTaskError."
       "CommanderExit",
       "before exit\n",
       {"PreCheckScript", "PrepareScript", "SubmitScript"},
       0ms,
       2500ms},
      {"fail-submit", false, kError, "&exitCode=-1", "", kFullOrder},
      {"reject-precheck",
       false,
       kInvalid,
       "&param=PreCheckRejected&value=PreCheck.PreCheckRejected%3A+PreCheck+rejected+by+the+fake"
       "&commanderName=VYQ-FYX-ContainerCommander",
       "",
       {"PreCheckScript"}},
      {"reject-prepare",
       false,
       kError,
       "&errCode=Prepare%26x%3D1Rejected&errDesc=",
       "",
       {"PreCheckScript", "PrepareScript"},
       0ms,
       4s,
       taskerrors::kCreateProcessCollectionFailed},
      {"silent-PrepareScript",
       false,
       kError,
       "&errCode=RequestError",
       "",
       {"PreCheckScript", "PrepareScript"},
       2500ms,
       9s,
       taskerrors::kCreateProcessCollectionFailed},
      {"normal", false, kFinish, "&exitCode=0", "echo t-12\n"},  // the worker is free again
      {"bad-params", false, kFinish, "&exitCode=0", "echo t-13\n"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::string id = "t-" + std::to_string(i);
    SCOPED_TRACE(id + " " + row.behaviour + (row.plain ? " plain" : " ring"));
    flagging::ResetMarkerFlagsForTest();
    if (row.plain) DisableRingbuffer();
    auto task = NewTask(id, row.behaviour);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(task->Run().code, row.code);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, row.minTime);
    EXPECT_LE(took, row.maxTime);
    auto [path, report] = ReportOf(id);
    EXPECT_EQ(path, row.path);
    EXPECT_THAT(report.query, HasSubstr(row.query));
    if (path != kInvalid && row.behaviour != "bad-params") {
      EXPECT_THAT(report.query, testing::EndsWith(params + "&x=1"));
    }
    if (row.behaviour == "bad-params") {
      EXPECT_THAT(report.query, testing::EndsWith(params));
    }
    // The output went out in the running reports and the final one.
    std::string output;
    for (const auto& r : server_.RequestsTo("/tarsk/api/v1/task/running")) {
      if (r.query.find("taskId=" + id + "&") != std::string::npos) output += r.body;
    }
    EXPECT_EQ(output + report.body, row.body);
    EXPECT_EQ(CallsOf(id), row.calls);
  }
  // The pre-check told the commander the task's facts.
  bool seen = false;
  for (const auto& e : Events()) {
    seen = seen || (e.starts_with("call PreCheckScript t-0_") &&
                    e.ends_with(" RunShellScript 2 {\"containerId\":\"c1\",\"containerName\":"
                                "\"normal\"}"));
  }
  EXPECT_TRUE(seen);
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("pw-never-logged")));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("\"containerId\":")));
}

TEST_F(CommanderTaskTest, TheProcessorOnItsOwn) {
  // A periodic task checks again before each run.
  models::RunTaskInfo info;
  info.TaskId = "t-periodic";
  info.CommandType = "RunShellScript";
  auto p = NewCommanderProcessor(info, 2, {{"containerName", "normal"}}, kName);
  ASSERT_TRUE(p);
  const std::string params = "&commanderName=VYQ-FYX-ContainerCommander&commanderVersion=1.0&x=1";
  for (int i = 0; i < 2; ++i) {
    std::string invalid = "x";
    ASSERT_TRUE((*p)->PreCheck(&invalid));
    EXPECT_EQ(invalid, "");
    EXPECT_EQ((*p)->ExtraTarskParams(), params);
  }
  // A final status 0 without an error is a run without an error.
  ASSERT_TRUE((*p)->Prepare("echo periodic\n"));
  EXPECT_EQ((*p)->CommandContent, "echo periodic\n");
  process::SafeBuffer out;
  process::RunResult r = (*p)->SyncRun(process::Output(out), process::Output(out), {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, process::kStatusSuccess);
  EXPECT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(out.String(), "echo periodic\n");
  EXPECT_TRUE((*p)->Cleanup(false));
  EXPECT_TRUE((*p)->SideEffect());
  // Rejected: the code of the commander's error names the parameter; the name alone stays.
  auto rejected = NewCommanderProcessor(info, 2, {{"containerName", "reject-precheck"}}, kName);
  std::string invalid;
  auto checked = (*rejected)->PreCheck(&invalid);
  ASSERT_FALSE(checked);
  EXPECT_EQ(invalid, "PreCheck");
  EXPECT_EQ(CodeOf(checked.error()), "PreCheck.PreCheckRejected");
  EXPECT_EQ((*rejected)->ExtraTarskParams(), "&commanderName=VYQ-FYX-ContainerCommander");
  // Parameters that would change the report URLs are dropped, and said so.
  auto odd = NewCommanderProcessor(info, 2, {{"containerName", "bad-params"}}, kName);
  ASSERT_TRUE((*odd)->PreCheck(&invalid));
  EXPECT_EQ((*odd)->ExtraTarskParams(),
            "&commanderName=VYQ-FYX-ContainerCommander&commanderVersion=1.0");
  EXPECT_THAT(writer_->Text(), HasSubstr("commander's report parameters dropped"));
}

TEST_F(CommanderTaskTest, ConcurrentPiecesAndAFinalStatusRacingTheTimeOut) {
  for (bool plain : {false, true}) {
    const std::string id = plain ? "race-plain" : "race-ring";
    SCOPED_TRACE(id);
    flagging::ResetMarkerFlagsForTest();
    if (plain) DisableRingbuffer();
    auto task = NewTask(id, "race", 200000);
    std::shared_ptr<RunningSubmission> held;
    std::thread grab([&] {
      WaitUntil([&] { return !SubmissionOf(id).empty(); });
      auto found = FindCommanderTask(SubmissionOf(id));
      if (found) held = *found;
    });
    EXPECT_EQ(task->Run().code, 0);
    grab.join();
    task.reset();  // the task's output buffers are gone
    ASSERT_TRUE(held);
    EXPECT_FALSE(FindCommanderTask(SubmissionOf(id)));
    held->WriteOutput(std::string(100000, 'z'));  // writes nothing
    held->SetFinalStatus(9, 1, std::nullopt);
    ASSERT_TRUE(WaitUntil([&] {
      auto events = Events();
      return std::count(events.begin(), events.end(), "race done") == (plain ? 2 : 1);
    }));

    auto [path, report] = ReportOf(id);
    EXPECT_TRUE(path == kFinish || path == kTimeout) << path;
    EXPECT_THAT(report.body, Not(HasSubstr("z")));
    // Each piece arrived whole: no line mixes two writers' letters, but for the one where the
    // head of the output meets its tail.
    std::istringstream lines(report.body);
    int whole = 0, mixed = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] < 'a' || line[0] > 'h') continue;
      whole += line.size() == 20000;
      mixed += line.find_first_not_of(line[0]) != std::string::npos;
    }
    EXPECT_GE(whole, 5);
    EXPECT_LE(mixed, 1);
  }
}

}  // namespace
}  // namespace morvex::commander
