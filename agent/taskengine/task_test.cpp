#include "agent/taskengine/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "agent/taskengine/host/host.h"
#include "agent/taskengine/host/host_test_support.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "agent/taskengine/test_support.h"
#include "base/wraptask.h"
#include "common/util/parameter_store.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::taskengine {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

std::string Base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

// A task whose output store can be switched to the plain buffer.
class TestTask : public Task {
 public:
  using Task::Task;
  void DisableRingbuffer() { disableOutputRingbuffer_ = true; }
};

const char* kReportPaths[] = {"/tarsk/api/v1/task/verified", "/tarsk/api/v1/task/running",
                              "/tarsk/api/v1/task/finish",   "/tarsk/api/v1/task/timeout",
                              "/tarsk/api/v1/task/error",    "/tarsk/api/v1/task/invalid",
                              "/tarsk/api/v1/task/stopped"};

class TaskTest : public host::testsupport::ServerTest {
 protected:
  void SetUp() override {
    host::testsupport::ServerTest::SetUp();
    SetReportRetryWaitForTest(std::chrono::milliseconds(10));
    for (const char* path : kReportPaths) server_.SetReply("POST", path, server::Reply(200, "{}"));
  }
  void TearDown() override {
    SetReportRetryWaitForTest(std::chrono::seconds(2));
    host::testsupport::ServerTest::TearDown();
  }
  models::RunTaskInfo Record(const std::string& script) {
    models::RunTaskInfo r;
    r.TaskId = "t1";
    r.InvokeVersion = 2;
    r.CommandType = "RunShellScript";
    r.Content = Base64(script);
    r.TimeOut = "60";
    r.Repeat = "Once";
    r.WorkingDir = dir_;
    r.Output.Interval = 1000;
    r.Output.LogQuota = 12000;
    return r;
  }
  std::shared_ptr<Task> New(models::RunTaskInfo r) {
    auto task = NewTask(std::move(r), std::nullopt, nullptr, onTaskReportError);
    EXPECT_TRUE(task);
    return *task;
  }
  // A task that keeps its output in the plain buffer instead of the ring.
  std::shared_ptr<Task> Plain(const models::RunTaskInfo& r) {
    auto host = std::make_unique<host::HostProcessor>();
    host->TaskId = r.TaskId;
    host->CommandType = r.CommandType;
    host->Repeat = r.Repeat;
    host->Timeout = 60;
    host->WorkingDirectory = dir_;
    auto t = std::make_shared<TestTask>(r, std::nullopt, nullptr, nullptr, std::move(host));
    t->DisableRingbuffer();
    return t;
  }
  std::vector<server::RecordedRequest> Reports(const std::string& path) const {
    return server_.RequestsTo(path);
  }
  size_t ReportCount() const {
    size_t n = 0;
    for (const char* path : kReportPaths) n += server_.RequestsTo(path).size();
    return n;
  }
};

constexpr const char* kTimes = R"(start=[0-9]{13}&end=[0-9]{13})";

TEST_F(TaskTest, SuccessWithOutputSendsStartAndFinished) {
  auto r = Record("echo hello; echo err >&2");
  r.Output.SendStart = true;
  auto task = New(r);
  TaskRunResult result = task->Run();
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.err);

  auto start = Reports("/tarsk/api/v1/task/running");
  ASSERT_GE(start.size(), 1u);
  EXPECT_THAT(start[0].query, MatchesRegex("taskId=t1&invokeVersion=2&start=[0-9]{13}"));
  EXPECT_EQ(start[0].body, "");
  EXPECT_EQ(start[0].HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_THAT(finish[0].query, MatchesRegex(std::string("taskId=t1&invokeVersion=2&") + kTimes +
                                            "&exitCode=0&dropped=0"));
  EXPECT_EQ(finish[0].body, "hello\nerr\n");
  EXPECT_EQ(ReportCount(), start.size() + 1);
  EXPECT_TRUE(std::filesystem::is_empty(ScriptDir())) << "the script file is removed";
}

TEST_F(TaskTest, NonZeroExitIsAFinishedReportWithTheCode) {
  auto task = New(Record("exit 3"));
  EXPECT_EQ(task->Run().code, 0);
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_THAT(finish[0].query, HasSubstr("&exitCode=3&dropped=0"));
}

TEST_F(TaskTest, TimeOutKillsTheTreeOrTheScriptAlone) {
  for (std::string mode : {"ProcessTree", "Process"}) {
    SCOPED_TRACE(mode);
    server_.ClearRequests();
    auto r = Record("echo $$ > " + dir_ + "/self; sleep 300 & echo $! > " + dir_ + "/child; wait");
    r.TaskId = "t-" + mode;
    r.TimeOut = "1";
    r.TerminationMode = mode;
    auto task = New(r);
    EXPECT_EQ(task->Run().code, 0);
    auto timeout = Reports("/tarsk/api/v1/task/timeout");
    ASSERT_EQ(timeout.size(), 1u);
    EXPECT_THAT(timeout[0].query, MatchesRegex("taskId=t-" + mode + "&invokeVersion=2&" + kTimes +
                                               "&exitCode=1&dropped=0"));
    EXPECT_TRUE(Reports("/tarsk/api/v1/task/finish").empty());
    pid_t script = 0, child = 0;
    std::ifstream(dir_ + "/self") >> script;
    std::ifstream(dir_ + "/child") >> child;
    ASSERT_GT(script, 0);
    ASSERT_GT(child, 0);
    // The script itself in both modes, also where "sh" forks to run the file.
    EXPECT_TRUE(host::testsupport::WaitFor([&] { return ::kill(script, 0) != 0; },
                                           std::chrono::seconds(30)));
    bool gone = host::testsupport::WaitFor([&] { return ::kill(child, 0) != 0; },
                                           std::chrono::seconds(mode == "Process" ? 1 : 30));
    EXPECT_EQ(gone, mode == "ProcessTree");
    ::kill(script, SIGKILL);
    ::kill(child, SIGKILL);
  }
}

TEST_F(TaskTest, InvalidRecordsAreReportedAndNeverRun) {
  struct Case {
    std::string type, content, query;
  } cases[] = {
      {"RunPerlScript", Base64("touch ran"),
       "taskId=t1&invokeVersion=2&param=TypeInvalid&value=TypeInvalid_RunPerlScript"},
      {"RunShellScript", "not*base64",
       "taskId=t1&invokeVersion=2&param=CommandContentInvalid&value=illegal+base64+data+at+input+"
       "byte+3"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    auto r = Record("");
    r.CommandType = c.type;
    r.Content = c.content;
    auto task = New(r);
    TaskRunResult result = task->Run();
    EXPECT_EQ(result.code, 0);
    ASSERT_TRUE(result.err);
    auto invalid = Reports("/tarsk/api/v1/task/invalid");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].query, c.query);
    EXPECT_EQ(ReportCount(), 1u);
  }
  EXPECT_EQ(::access((dir_ + "/ran").c_str(), F_OK), -1);
}

TEST_F(TaskTest, RunsAsAnotherUserInTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(dir_.c_str(), 0755);
  auto r = Record("id -un; pwd");
  r.Username = "nobody";
  auto task = New(r);
  EXPECT_EQ(task->Run().code, 0);
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "nobody\n" + dir_ + "\n");
}

TEST_F(TaskTest, OutputOverTheQuotaKeepsHeadAndTail) {
  // 30,000 numbered bytes: "x" then the rest.
  std::string script = "head -c 30000 /dev/zero | tr '\\0' x";
  auto r = Record(script);
  r.Output.LogQuota = 20000;
  auto task = New(r);
  EXPECT_EQ(task->Run().code, 0);
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_THAT(finish[0].query, HasSubstr("&dropped=10000"));
  EXPECT_EQ(finish[0].body.size(), 20000u) << "head 6000 and tail 14000";

  // The plain buffer: the last max(12000, quota) bytes, the rest dropped.
  server_.ClearRequests();
  auto plain = Record("head -c 8000 /dev/zero | tr '\\0' a; head -c 12000 /dev/zero | tr '\\0' b");
  plain.Output.LogQuota = 0;
  plain.TaskId = "t2";
  EXPECT_EQ(Plain(plain)->Run().code, 0);
  finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_THAT(finish[0].query, HasSubstr("&dropped=8000"));
  EXPECT_EQ(finish[0].body, std::string(12000, 'b'));
}

// Run alone by the test below: 200 MB of output with the ring buffer and then without it,
// and how far the peak resident size rose in each run.
TEST_F(TaskTest, ManyBytesOfOutputAlone) {
  if (!testsupport::IsAlone()) GTEST_SKIP() << "run by the test below";
  constexpr int64_t kBytes = 200'000'000;
  const std::string script = "head -c " + std::to_string(kBytes) + " /dev/zero";
  ASSERT_TRUE(testsupport::ResetPeak());
  long idle = testsupport::PeakKiB();
  EXPECT_EQ(New(Record(script))->Run().code, 0);
  std::printf("ring-KiB %ld\n", testsupport::PeakKiB() - idle);

  server_.ClearRequests();
  ASSERT_TRUE(testsupport::ResetPeak());
  idle = testsupport::PeakKiB();
  EXPECT_EQ(Plain(Record(script))->Run().code, 0);
  std::printf("plain-KiB %ld\n", testsupport::PeakKiB() - idle);
  // Every byte is sent or counted.
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  int64_t accounted = static_cast<int64_t>(finish[0].body.size());
  for (const auto& running : Reports("/tarsk/api/v1/task/running")) {
    accounted += static_cast<int64_t>(running.body.size());
  }
  const std::string& q = finish[0].query;
  accounted += std::stoll(q.substr(q.find("&dropped=") + 9));
  EXPECT_EQ(accounted, kBytes);
  EXPECT_EQ(finish[0].body, std::string(finish[0].body.size(), '\0'));
}

// With the ring buffer switched off the output costs no more memory than with it.
TEST_F(TaskTest, ManyBytesOfOutputCostNoMoreWithoutTheRingBuffer) {
  auto [status, out] = testsupport::RunAlone("TaskTest.ManyBytesOfOutputAlone");
  ASSERT_EQ(status, 0) << out;
  const long ring = testsupport::Figure(out, "ring-KiB");
  const long plain = testsupport::Figure(out, "plain-KiB");
  ASSERT_GE(ring, 0) << out;
  ASSERT_GE(plain, 0) << out;
  EXPECT_LT(plain, ring + 4 * 1024) << "KiB of peak above the idle size, ring " << ring;
}

TEST_F(TaskTest, CancelWhileRunningSendsOnlyTheStoppedReport) {
  // The script's own child outlives it in this mode: the test ends it.
  auto r = Record("echo started; sleep 300 & echo $! > " + dir_ + "/child; wait");
  auto task = New(r);
  std::thread runner([&] { EXPECT_EQ(task->Run().code, 0); });
  ASSERT_TRUE(host::testsupport::WaitFor(
      [&] { return std::system("pgrep -f '[t]1.iv2.sh' >/dev/null") == 0; }));
  task->Cancel(false, true);
  runner.join();
  auto stopped = Reports("/tarsk/api/v1/task/stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_THAT(stopped[0].query, MatchesRegex(std::string("taskId=t1&invokeVersion=2&") + kTimes +
                                             "&exitcode=0&dropped=0&result=killed"));
  EXPECT_TRUE(Reports("/tarsk/api/v1/task/finish").empty());
  task->Cancel(false, true);
  stopped = Reports("/tarsk/api/v1/task/stopped");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_THAT(stopped[1].query, HasSubstr("&result=killed"));
  KillPidWrittenTo("child");
}

TEST_F(TaskTest, CancelWhileQueuedNeverStartsTheProcess) {
  auto task = New(Record("touch " + dir_ + "/ran"));
  task->Cancel(false, false);
  auto stopped = Reports("/tarsk/api/v1/task/stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].query,
            "taskId=t1&invokeVersion=2&start=0&end=0&exitcode=0&dropped=0&result=killed");
  TaskRunResult result = task->Run();
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.err);
  EXPECT_EQ(ReportCount(), 1u);
  EXPECT_EQ(::access((dir_ + "/ran").c_str(), F_OK), -1);

  // A reused periodic invocation runs again once its cancel is cleared.
  auto r = Record("touch " + dir_ + "/ran");
  r.Repeat = "Rate";
  r.TaskId = "t2";
  auto periodic = New(r);
  periodic->Cancel(true, false);
  periodic->ResetCancel();
  EXPECT_EQ(periodic->Run().code, 0);
  EXPECT_EQ(::access((dir_ + "/ran").c_str(), F_OK), 0);
  EXPECT_EQ(Reports("/tarsk/api/v1/task/finish").size(), 1u);
}

TEST_F(TaskTest, ARefusedStartReportEndsTheRunWithoutAProcess) {
  server_.SetReply("POST", "/tarsk/api/v1/task/running",
                   server::Reply(200, R"({"errorCode":"TaskNotFound","status":"x"})"));
  auto r = Record("touch " + dir_ + "/ran");
  r.Output.SendStart = true;
  auto task = New(r);
  TaskRunResult result = task->Run();
  EXPECT_EQ(result.code, taskerrors::kServerResponseError);
  ASSERT_TRUE(result.err);
  EXPECT_THAT(result.err->Message(), HasSubstr("Server response error[TaskNotFound]"));
  EXPECT_EQ(ReportCount(), 1u);
  EXPECT_EQ(::access((dir_ + "/ran").c_str(), F_OK), -1);
}

// No thread for the output's reader (the ring) or the running-output sender (the plain
// buffer): the task ends with an error report after its start report, and the script
// never runs.
TEST_F(TaskTest, AThreadThatCannotStartFailsTheTaskBeforeTheProcess) {
  struct Case {
    bool plain;
    taskerrors::ErrorCode code;
    const char* desc;
  };
  for (const Case& c : {Case{false, taskerrors::kCreatePipeFailed, "CreatePipeFailed"},
                        Case{true, taskerrors::kExecuteScriptFailed, "ExecuteScriptFailed"}}) {
    SCOPED_TRACE(c.desc);
    server_.ClearRequests();
    auto r = Record("touch " + dir_ + "/ran");
    r.Output.SendStart = true;
    auto task = c.plain ? Plain(r) : New(r);
    base::FailTaskStartsForTest(true);
    TaskRunResult result = task->Run();
    base::FailTaskStartsForTest(false);
    EXPECT_EQ(result.code, c.code);
    ASSERT_TRUE(result.err);
    EXPECT_THAT(result.err->Message(), HasSubstr("cannot start a task: "));
    EXPECT_EQ(::access((dir_ + "/ran").c_str(), F_OK), -1);
    EXPECT_EQ(Reports("/tarsk/api/v1/task/running").size(), c.plain ? 1u : 0u);
    auto error = Reports("/tarsk/api/v1/task/error");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_THAT(error[0].query, HasSubstr("&errCode=" + taskerrors::String(c.code)));
    EXPECT_THAT(error[0].query, HasSubstr("&errDesc=" + std::string(c.desc)));
    EXPECT_EQ(ReportCount(), c.plain ? 2u : 1u);
  }
}

TEST_F(TaskTest, TheVerifiedReportAndItsRefusal) {
  auto task = New(Record("true"));
  ASSERT_TRUE(task->PreCheck(true));
  auto verified = Reports("/tarsk/api/v1/task/verified");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].query, "taskId=t1&invokeVersion=2");
  EXPECT_EQ(verified[0].body, "");

  server_.SetReply(
      "POST", "/tarsk/api/v1/task/verified",
      server::Reply(200, R"({"errorCode":"TaskStatusInvalid","status":"Terminated"})"));
  auto refused = task->PreCheck(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<taskerrors::ExecutionError>()->ErrCode(),
            taskerrors::kServerResponseError);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("Server response error[TaskStatusInvalid] and status[Terminated] when send "
                        "task verified"));
  // Another code is only logged.
  server_.SetReply("POST", "/tarsk/api/v1/task/verified",
                   server::Reply(200, R"({"errorCode":"Other"})"));
  EXPECT_TRUE(task->PreCheck(true));
  EXPECT_TRUE(task->PreCheck(false));
  EXPECT_EQ(Reports("/tarsk/api/v1/task/verified").size(), 3u);
}

TEST_F(TaskTest, EveryReportEscapesTheTaskId) {
  const struct {
    std::string id, escaped;
  } cases[] = {
      {"plain-1.x_y~", "plain-1.x_y~"},
      {"a b", "a+b"},
      {"a&x=1", "a%26x%3D1"},
      {"a#b", "a%23b"},
      {"%41", "%2541"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server_.ClearRequests();
    auto r = Record("echo out");
    r.TaskId = c.id;
    r.Output.SendStart = true;
    auto task = New(r);
    ASSERT_TRUE(task->PreCheck(true));
    EXPECT_EQ(task->Run().code, 0);
    task->SendError("", "-7", "d");
    task->SendInvalidTask("p", "v");
    task->Cancel(false, false);
    (void)reportInvalidTask(c.id, 2, "cron", "x", "");
    (void)sendStoppedOutput(c.id, 2, 0, 0, 0, 0, "", "completed");

    const std::string head = "taskId=" + c.escaped + "&invokeVersion=2";
    std::set<std::string> paths;
    for (const char* path : kReportPaths) {
      for (const auto& report : Reports(path)) {
        paths.insert(report.path);
        EXPECT_TRUE(report.query == head || report.query.rfind(head + "&", 0) == 0)
            << report.path << "?" << report.query;
      }
    }
    EXPECT_EQ(paths.size(), 6u) << "verified, running, finish, error, invalid and stopped";
    EXPECT_EQ(Reports("/tarsk/api/v1/task/invalid").size(), 2u);
    EXPECT_EQ(Reports("/tarsk/api/v1/task/stopped").size(), 2u);
  }
}

TEST_F(TaskTest, ErrorReportCutsAndEscapesItsDescription) {
  auto task = New(Record("true"));
  std::string desc(300, 'a');
  desc[0] = ' ';
  desc[1] = '&';
  task->SendError("out", "-7", desc);
  auto error = Reports("/tarsk/api/v1/task/error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].query,
            "taskId=t1&invokeVersion=2&start=0&end=0&exitCode=0&dropped=0&errCode=-7"
            "&errDesc=+%26" +
                std::string(253, 'a'));
  EXPECT_EQ(error[0].body, "out");
}

class FakeParameterClient final : public util::ParameterStoreClient {
 public:
  void SetNetwork(const std::string&) override {}
  base::Result<std::string> DoAction(const util::ParameterRequest& request) override {
    return "s3cr3t-" + request.name;
  }
};

TEST_F(TaskTest, ASecretScriptIsNeverLoggedAndItsFileNeverKept) {
  metadata::FakeMetadataService md;
  md.ExportAddress();
  md.SetBody("/latest/meta-data/quib/security-credentials/", "EcsRole");
  util::SetNewClientWithFyxQuibRoleFunc([](const std::string&, const std::string&) {
    return base::Result<std::unique_ptr<util::ParameterStoreClient>>(
        std::make_unique<FakeParameterClient>());
  });
  auto r = Record("echo {{ jyv-secret : pw }}");
  r.EnableParameter = true;
  r.Repeat = "Rate";
  auto task = New(r);
  EXPECT_EQ(task->Run().code, 0);
  util::SetNewClientWithFyxQuibRoleFunc(nullptr);
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].body, "s3cr3t-pw\n");
  EXPECT_THAT(finish[0].query, MatchesRegex(".*&dropped=0&currentTime=[0-9]{13}"));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("jyv-secret : pw")));
  EXPECT_TRUE(std::filesystem::is_empty(ScriptDir())) << "even for a periodic task";

  // The same script without parameters runs its text unchanged and is logged.
  server_.ClearRequests();
  r.EnableParameter = false;
  r.Repeat = "Once";
  EXPECT_EQ(New(r)->Run().code, 0);
  EXPECT_THAT(writer_->Text(), HasSubstr("{{ jyv-secret : pw }}"));
}

TEST_F(TaskTest, RunningReportsArePacedAndTheirReplyCanEndTheTask) {
  // An interval below a second counts as a second.
  auto r = Record("echo a; sleep 2.5; echo b");
  r.Output.Interval = 200;
  auto task = New(r);
  EXPECT_EQ(task->Run().code, 0);
  auto running = Reports("/tarsk/api/v1/task/running");
  EXPECT_GE(running.size(), 1u);
  EXPECT_LE(running.size(), 3u);
  ASSERT_FALSE(running.empty());
  EXPECT_EQ(running[0].body, "a\n");
  EXPECT_THAT(running[0].query, MatchesRegex("taskId=t1&invokeVersion=2&start=[0-9]{13}"));

  // A cron task sends none.
  server_.ClearRequests();
  r.Cronat = "0 * * * * *";
  r.TaskId = "t2";
  r.Content = Base64("sleep 1.5");
  EXPECT_EQ(New(r)->Run().code, 0);
  EXPECT_TRUE(Reports("/tarsk/api/v1/task/running").empty());

  // "TaskNotFound" to a running report cancels quietly: no stopped, no finished report.
  server_.ClearRequests();
  server_.SetReply("POST", "/tarsk/api/v1/task/running",
                   server::Reply(200, R"({"errorCode":"TaskNotFound"})"));
  r.Cronat = "";
  r.TaskId = "t3";
  r.Content = Base64("sleep 300 & echo $! > " + dir_ + "/child; wait");
  auto ended = New(r);
  EXPECT_EQ(ended->Run().code, 0);
  KillPidWrittenTo("child");
  EXPECT_TRUE(ended->IsCancled());
  EXPECT_EQ(Reports("/tarsk/api/v1/task/running").size(), 1u);
  EXPECT_TRUE(Reports("/tarsk/api/v1/task/stopped").empty());
  EXPECT_TRUE(Reports("/tarsk/api/v1/task/finish").empty());
}

TEST_F(TaskTest, PeriodReportsCarryTheScheduleZone) {
  auto r = Record("true");
  r.Repeat = "Period";
  r.Cronat = "0 0 * * * *";
  auto task = NewTask(r, timermanager::Location::Utc(), nullptr, nullptr);
  ASSERT_TRUE(task);
  EXPECT_EQ((*task)->Run().code, 0);
  auto finish = Reports("/tarsk/api/v1/task/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_THAT(finish[0].query,
              MatchesRegex(".*&dropped=0&currentTime=[0-9]{13}&offset=0&timeZone=UTC"));
}

TEST_F(TaskTest, ContainerTasksGoToTheCommanderAndAreInvalid) {
  auto r = Record("touch " + dir_ + "/ran");
  r.ContainerName = "web";
  auto task = New(r);
  TaskRunResult result = task->Run();
  EXPECT_EQ(result.code, 0);
  auto invalid = Reports("/tarsk/api/v1/task/invalid");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_THAT(invalid[0].query,
              MatchesRegex("taskId=t1&invokeVersion=2&param=LoadCommanderFailed&value="
                           "CommanderNotFound.LoadCommanderFailed%3A\\+.*"));
  EXPECT_EQ(::access((dir_ + "/ran").c_str(), F_OK), -1);
}

TEST(ParseTaskReportRespTest, IsLenient) {
  EXPECT_EQ(parseTaskReportResp("").ErrorCode, "");
  EXPECT_EQ(parseTaskReportResp("not json").ErrorCode, "");
  auto partial = parseTaskReportResp(R"({"errorCode":"TaskNotFound","status":5})");
  EXPECT_EQ(partial.ErrorCode, "TaskNotFound");
  EXPECT_EQ(partial.Status, "");
  EXPECT_EQ(parseTaskReportResp(R"({"ErrorCode":"A","status":"Terminated"})").Status, "Terminated");
}

TEST(ParseTimeoutTest, DecimalOr3600) {
  EXPECT_EQ(ParseTimeout("abc"), 3600);
  EXPECT_EQ(ParseTimeout(""), 3600);
  EXPECT_EQ(ParseTimeout("0"), 0);
  EXPECT_EQ(ParseTimeout("-5"), -5);
  EXPECT_EQ(ParseTimeout("+7"), 7);
  EXPECT_EQ(ParseTimeout("12x"), 3600);
}

}  // namespace
}  // namespace morvex::taskengine
