#include "agent/taskengine/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/taskengine/periodic.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/task_dispatcher.h"
#include "agent/taskengine/task_factory.h"
#include "agent/taskengine/test_support.h"
#include "agent/taskengine/timermanager/test_time.h"
#include "common/flagging/flagging.h"

namespace morvex::taskengine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kListPath[] = "/tarsk/api/v1/task/list";

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A processor whose run waits until it is cancelled or released, counting every call.
class FakeProcessor final : public models::TaskProcessor {
 public:
  struct Counters {
    std::atomic<int> prechecks{0}, runs{0}, cancels{0}, running{0};
    std::atomic<bool> block{false};
  };
  explicit FakeProcessor(std::shared_ptr<Counters> c) : c_(std::move(c)) {}
  base::Result<void> Cancel() override {
    ++c_->cancels;
    cancelled_ = true;
    return {};
  }
  base::Result<void> Cleanup(bool) override { return {}; }
  std::string ExtraTarskParams() override { return ""; }
  base::Result<void> PreCheck(std::string*) override {
    ++c_->prechecks;
    return {};
  }
  base::Result<void> Prepare(const std::string&) override { return {}; }
  base::Result<void> SideEffect() override { return {}; }
  process::RunResult SyncRun(process::Output, process::Output, process::Input) override {
    ++c_->runs;
    ++c_->running;
    while (c_->block && !cancelled_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancelled_ = false;
    --c_->running;
    return {0, process::kStatusSuccess, {}};
  }

 private:
  std::shared_ptr<Counters> c_;
  std::atomic<bool> cancelled_{false};
};

class FetchDispatchTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SetReportRetryWaitForTest(std::chrono::milliseconds(10));
    for (const char* report :
         {"verified", "running", "finish", "timeout", "error", "invalid", "stopped"}) {
      server_.SetReply("POST", std::string("/tarsk/api/v1/task/") + report,
                       server::Reply(200, R"({"errorCode": "", "status": ""})"));
    }
    ResetFetchStateForTest();
    SetKickRefetchDelayForTest(std::chrono::milliseconds(50));
    SetNewTaskForTest(
        [this](models::RunTaskInfo info, std::optional<timermanager::Location> zone,
               FinishCallback onFinish,
               ReportErrorCallback onReportError) -> base::Result<std::shared_ptr<Task>> {
          ++created_;
          lastZone_ = zone;
          return std::make_shared<Task>(std::move(info), std::move(zone), std::move(onFinish),
                                        std::move(onReportError),
                                        std::make_unique<FakeProcessor>(counters_));
        });
    SetPeriodicTimerManagerForTest(&timers_);
  }
  void TearDown() override {
    SetNewTaskForTest({});
    SetPeriodicTimerManagerForTest(nullptr);
    ResetFetchStateForTest();
    SetReportRetryWaitForTest(std::chrono::milliseconds(2000));
    ServerTest::TearDown();
  }
  void ListReply(const std::string& body) {
    server_.SetReply("POST", kListPath, server::Reply(200, body));
  }
  std::vector<std::string> ListQueries() {
    std::vector<std::string> queries;
    for (const auto& r : server_.RequestsTo(kListPath)) queries.push_back(r.query);
    return queries;
  }
  static models::RunTaskInfo Info(const std::string& id, const char* repeat, int32_t version = 1,
                                  const std::string& cron = "") {
    models::RunTaskInfo info;
    info.TaskId = id;
    info.Repeat = repeat;
    info.InvokeVersion = version;
    info.Cronat = cron;
    info.CommandType = "RunShellScript";
    info.Content = "ZWNobw==";
    info.TimeOut = "60";
    return info;
  }
  // A "rate(1m)" task created 30 s before the fake clock's present: it first fires 30 s on.
  static models::RunTaskInfo RateInfo(const std::string& id) {
    auto info = Info(id, "Rate", 1, "rate(1m)");
    info.CreationTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                            (timermanager::Utc("2024-03-01T00:00:00") - std::chrono::seconds(30))
                                .time_since_epoch())
                            .count();
    return info;
  }
  std::vector<std::string> Queries(const std::string& report) const {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo("/tarsk/api/v1/task/" + report)) out.push_back(r.query);
    return out;
  }

  std::shared_ptr<FakeProcessor::Counters> counters_ = std::make_shared<FakeProcessor::Counters>();
  std::atomic<int> created_{0};
  std::optional<timermanager::Location> lastZone_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(timermanager::Utc("2024-03-01T00:00:00"));
  timermanager::TimerManager timers_{clock_};
};

TEST_F(FetchDispatchTest, NothingIsFetchedBeforeFetchingIsEnabled) {
  EXPECT_EQ(Fetch(true, "", 0), 0);
  EXPECT_EQ(Fetch(false, "", 0), 0);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(IsStartupFetched());
  EXPECT_THAT(writer_->Text(), HasSubstr("Fetching tasks is disabled due to network is not ready"));
}

TEST_F(FetchDispatchTest, AHeldLockGivesMinusSevenAfterTwoSeconds) {
  EnableFetchingTask();
  std::atomic<bool> held{false}, release{false};
  std::thread updater([&] {
    std::lock_guard lock(FetchingTaskLock);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(WaitFor([&] { return held.load(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Fetch(true, "t-1", 0), -7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  release = true;
  updater.join();
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(FetchingTaskCounter.load(), 0);
  EXPECT_THAT(writer_->Text(), HasSubstr("Fetching tasks is canceled due to another running "
                                         "fetching or updating process."));
}

TEST_F(FetchDispatchTest, ABareKickBecomesTheStartupFetchAndAnEmptyKickAsksOnceMore) {
  EnableFetchingTask();
  ListReply(R"({"run": []})");
  EXPECT_EQ(Fetch(true, "", 0), 0);
  auto queries = ListQueries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_THAT(queries[0], StartsWith("reason=startup&cold_start="));
  EXPECT_THAT(queries[1], StartsWith("reason=kickoff"));
  EXPECT_THAT(writer_->Text(),
              HasSubstr("Merge the fetch operations for the kick_off task and the startup task."));
  EXPECT_TRUE(IsStartupFetched());

  // Start-up's own fetch is now a plain one, and without a kick there is no second try.
  server_.ClearRequests();
  EXPECT_EQ(Fetch(false, "", 0), 0);
  queries = ListQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_THAT(queries[0], StartsWith("reason=kickoff"));
  EXPECT_EQ(FetchingTaskCounter.load(), 0);
}

TEST_F(FetchDispatchTest, CountsRunStopFileAndSessionButNotTestTasks) {
  EnableFetchingTask();
  ListReply(R"({
    "run": [{"task": {"taskID": "r-unknown"}, "repeat": "Weekly"}],
    "stop": [{"task": {"taskID": "s-unknown"}, "repeat": "Weekly"}],
    "test": [{"task": {"taskID": "x-1", "type": "RunShellScript", "commandContent": "ZWNobw=="},
              "repeat": "Once"}],
    "file": [{"task": {"taskID": "f-1", "name": ""}}],
    "session": [{"channelId": "c-1"}]
  })");
  EXPECT_EQ(Fetch(false, "t", 0), 4);
  EXPECT_EQ(ListQueries().size(), 1u);
  EXPECT_EQ(writer_->Count("Unknown repeat type"), 2u);
  EXPECT_EQ(created_.load(), 1) << "only the test task became a task";
  EXPECT_FALSE(GetTaskFactory().ContainsTaskByName("x-1")) << "a test task is never registered";
  // The test task is only pre-checked, with the verified report.
  ASSERT_TRUE(WaitFor([&] { return Queries("verified").size() == 1; }));
  EXPECT_EQ(Queries("verified")[0], "taskId=x-1&invokeVersion=0");
  EXPECT_EQ(counters_->prechecks.load(), 1);
  EXPECT_EQ(counters_->runs.load(), 0);
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/v1/task/invalid").size(), 1u) << "the file's report";
  ASSERT_TRUE(WaitFor([&] { return !server_.RequestsTo("/tarsk/api/v1/session/status").empty(); }));

  // A kick whose list holds only test tasks counts 0 and asks again.
  server_.ClearRequests();
  ListReply(R"({"test": [{"task": {"taskID": "x-2", "type": "RunShellScript",
                                    "commandContent": "ZWNobw=="},
                           "repeat": "Once"}]})");
  EXPECT_EQ(Fetch(true, "x-2", 0), 0);
  EXPECT_EQ(ListQueries().size(), 2u);
  ASSERT_TRUE(WaitFor([&] { return Queries("verified").size() == 2; }));
}

TEST_F(FetchDispatchTest, AStopEndsARunningOneTimeTaskAndAnUnknownOneIsReportedKilled) {
  counters_->block = true;
  dispatchRunTask(Info("o-run", "Once", 2));
  ASSERT_TRUE(WaitFor([&] { return counters_->running.load() == 1; }));
  EXPECT_TRUE(GetTaskFactory().ContainsTaskByName("o-run"));
  dispatchStopTask(Info("o-run", "Once", 2));
  ASSERT_TRUE(WaitFor([&] { return !GetTaskFactory().ContainsTaskByName("o-run"); }));
  EXPECT_EQ(counters_->cancels.load(), 1);
  ASSERT_EQ(Queries("stopped").size(), 1u);
  EXPECT_THAT(Queries("stopped")[0], StartsWith("taskId=o-run&invokeVersion=2&start="));
  EXPECT_THAT(Queries("stopped")[0], HasSubstr("&result=killed"));

  server_.ClearRequests();
  dispatchStopTask(Info("gone", "Once", 7));
  dispatchStopTask(Info("gone-periodic", "Period", 8));
  auto stopped = Queries("stopped");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0],
            "taskId=gone&invokeVersion=7&start=0&end=0&exitcode=0&dropped=0&result=killed");
  EXPECT_EQ(
      stopped[1],
      "taskId=gone-periodic&invokeVersion=8&start=0&end=0&exitcode=0&dropped=0&result=killed");
  EXPECT_THAT(writer_->Text(),
              HasSubstr("Force cancelling task not found due to finished or error"));
}

TEST_F(FetchDispatchTest, ARateScheduleRunsOnItsGridThenANewVersionReplacesIt) {
  // Created 30 s before the clock's present: the grid is creation + k minutes.
  auto info = RateInfo("r-1");
  dispatchRunTask(info);
  ASSERT_TRUE(getPeriodicTask("r-1"));
  ASSERT_TRUE(clock_->WaitForSleepers());
  EXPECT_EQ(counters_->runs.load(), 0) << "nothing before the first grid point";
  for (int firing = 1; firing <= 2; ++firing) {
    clock_->Advance(firing == 1 ? std::chrono::seconds(30) : std::chrono::seconds(60));
    ASSERT_TRUE(WaitFor([&] { return Queries("finish").size() == static_cast<size_t>(firing); }))
        << firing;
    ASSERT_TRUE(WaitFor([&] { return !GetTaskFactory().ContainsTaskByName("r-1"); }));
    ASSERT_TRUE(clock_->WaitForSleepers());
  }
  EXPECT_EQ(counters_->runs.load(), 2);

  // A firing while the invocation still runs is skipped.
  counters_->block = true;
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(WaitFor([&] { return counters_->running.load() == 1; }));
  ASSERT_TRUE(clock_->WaitForSleepers());
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(WaitFor([&] {
    return writer_->Text().find("Skip invocation since overlapped with existing invocation") !=
           std::string::npos;
  }));
  EXPECT_EQ(counters_->runs.load(), 3);

  // A new version cancels the old schedule (quietly: no stopped report) and makes a new one.
  info.InvokeVersion = 2;
  dispatchRunTask(info);
  ASSERT_TRUE(WaitFor([&] { return counters_->running.load() == 0; }));
  auto replaced = getPeriodicTask("r-1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->TaskInfo().InvokeVersion, 2);
  EXPECT_TRUE(Queries("stopped").empty());
  counters_->block = false;
  ASSERT_TRUE(WaitFor([&] { return !GetTaskFactory().ContainsTaskByName("r-1"); }));
  ASSERT_TRUE(clock_->WaitForSleepers());
  const int before = counters_->runs.load();
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(WaitFor([&] { return counters_->runs.load() == before + 1; }));
  ASSERT_TRUE(WaitFor([&] {
    auto finish = Queries("finish");
    return !finish.empty() && finish.back().rfind("taskId=r-1&invokeVersion=2&", 0) == 0;
  }));
  ASSERT_TRUE(cancelPeriodicTask(info, false));
  EXPECT_FALSE(getPeriodicTask("r-1"));
}

TEST_F(FetchDispatchTest, AStopOfAFiringStillInThePoolSticks) {
  auto setLimit = [](int limit) {
    return flagging::UpdateConfigRuntime(
        log::GetLogger(), {flagging::kTaskConcurrencyHardLimit, std::to_string(limit)});
  };
  struct RestoreLimit {
    decltype(setLimit)& set;
    ~RestoreLimit() { (void)set(500); }
  } restore{setLimit};
  auto info = RateInfo("q-1");
  dispatchRunTask(info);
  ASSERT_TRUE(getPeriodicTask("q-1"));
  ASSERT_TRUE(clock_->WaitForSleepers());
  ASSERT_TRUE(setLimit(0));
  clock_->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(WaitFor([&] { return GetTaskFactory().ContainsTaskByName("q-1"); }))
      << "the firing waits in the pool";

  dispatchStopTask(info);
  ASSERT_TRUE(setLimit(500));
  GetDispatcher().PutTask([] {});  // wakes the pool
  ASSERT_TRUE(WaitFor([&] { return !GetTaskFactory().ContainsTaskByName("q-1"); }));
  EXPECT_EQ(counters_->runs.load(), 0);
  EXPECT_TRUE(Queries("finish").empty());
  ASSERT_EQ(Queries("stopped").size(), 1u);
  EXPECT_THAT(Queries("stopped")[0], HasSubstr("&result=killed"));
  EXPECT_FALSE(getPeriodicTask("q-1"));
}

TEST_F(FetchDispatchTest, ACronScheduleFiresInItsZoneAndTellsItsLastRunCompleted) {
  // 12:00 in Berlin is 11:00 UTC in March (winter time); the year field ends the schedule.
  dispatchRunTask(Info("p-zone", "Period", 4, "0 0 12 1 3 ? 2024 Europe/Berlin"));
  ASSERT_TRUE(getPeriodicTask("p-zone"));
  ASSERT_TRUE(clock_->WaitForSleepers());
  clock_->Advance(std::chrono::hours(10) + std::chrono::minutes(59));
  ASSERT_TRUE(clock_->WaitForSleepers());
  EXPECT_EQ(counters_->runs.load(), 0) << "10:59 UTC is 11:59 in Berlin";
  clock_->Advance(std::chrono::minutes(1));
  ASSERT_TRUE(WaitFor([&] { return Queries("finish").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Queries("stopped").size() == 1; }));
  EXPECT_EQ(Queries("stopped")[0],
            "taskId=p-zone&invokeVersion=4&start=0&end=0&exitcode=0&dropped=0&result=completed");
  EXPECT_TRUE(getPeriodicTask("p-zone")) << "stays registered, idle";
  deletePeriodicTask("p-zone");
}

TEST_F(FetchDispatchTest, RegisteredOneTimeTasksAreNotFetchedAgain) {
  auto& factory = GetTaskFactory();
  auto running = std::make_shared<Task>(Info("o-1", "Once", 3), std::nullopt, nullptr, nullptr,
                                        std::make_unique<FakeProcessor>(counters_));
  ASSERT_TRUE(factory.AddNamedTask("o-1", running));
  dispatchRunTask(Info("o-1", "Once", 3));
  EXPECT_THAT(writer_->Text(), HasSubstr("Ignored duplicately fetched task"));
  dispatchRunTask(Info("o-1", "Once", 4));
  EXPECT_THAT(writer_->Text(),
              HasSubstr("Existed task is not Period. New task is duplicately fetched, ignore it"));
  dispatchTestTask(Info("o-1", "Once", 4));
  EXPECT_EQ(created_.load(), 0);
  EXPECT_EQ(factory.GetTask("o-1"), running);

  // A stop reaches the registered task whatever its version.
  dispatchStopTask(Info("o-1", "Once", 99));
  EXPECT_TRUE(running->IsCancled());
  EXPECT_THAT(writer_->Text(), HasSubstr("Canceled task and invocation"));
  factory.RemoveTaskByName("o-1");
}

TEST_F(FetchDispatchTest, PeriodicSchedulesAreKeptReplacedAndDeleted) {
  const std::string expression = "0 0 12 * * ? * Europe/Berlin";
  dispatchRunTask(Info("p-1", "Period", 1, expression));
  EXPECT_THAT(writer_->Text(), HasSubstr("Succeed to schedule periodic task"));
  auto first = getPeriodicTask("p-1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(lastZone_);
  EXPECT_EQ(lastZone_->Name(), "Europe/Berlin") << "the cron zone is the schedule location";

  // The same version again: ignored; scheduling the id again: the old schedule stays.
  dispatchRunTask(Info("p-1", "Period", 1, expression));
  EXPECT_THAT(writer_->Text(), HasSubstr("Ignored duplicately fetched task"));
  ASSERT_TRUE(schedulePeriodicTask(Info("p-1", "Period", 5, expression)));
  EXPECT_THAT(writer_->Text(), HasSubstr("Ignore periodic task registered in local"));
  EXPECT_EQ(getPeriodicTask("p-1"), first);

  // A new version: the old schedule is cancelled quietly, a new one made.
  dispatchRunTask(Info("p-1", "Period", 2, expression));
  EXPECT_TRUE(first->IsCancled());
  auto second = getPeriodicTask("p-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TaskInfo().InvokeVersion, 2);

  // The report callback: "TaskStatusInvalid" with "Running" keeps it; "TaskNotFound" deletes.
  EXPECT_TRUE(onTaskReportError("p-1", "Period", "TaskStatusInvalid", "Running"));
  EXPECT_TRUE(getPeriodicTask("p-1"));
  EXPECT_FALSE(onTaskReportError("p-1", "Period", "Other", "Terminated"));
  EXPECT_TRUE(getPeriodicTask("p-1"));
  EXPECT_TRUE(onTaskReportError("p-1", "Period", "TaskNotFound", ""));
  EXPECT_FALSE(getPeriodicTask("p-1"));
  deletePeriodicTask("p-1");  // unknown: only logs

  dispatchRunTask(Info("p-2", "Rate", 1, "rate(1m)"));
  ASSERT_TRUE(getPeriodicTask("p-2"));
  EXPECT_TRUE(onTaskReportError("p-2", "Rate", "TaskStatusInvalid", "Terminated"));
  EXPECT_FALSE(getPeriodicTask("p-2"));
}

TEST_F(FetchDispatchTest, SchedulesThatCannotStartLeaveNothing) {
  // An "At" time already past: created, refused when run, nothing registered.
  dispatchRunTask(Info("a-1", "At", 1, "at(2020-01-01T00:00:00)"));
  EXPECT_THAT(writer_->Text(), HasSubstr("Failed to schedule periodic task"));
  EXPECT_FALSE(getPeriodicTask("a-1"));
  EXPECT_EQ(created_.load(), 1);
  EXPECT_TRUE(Queries("invalid").empty()) << "no report for a timer that cannot start";
  // Invalid expressions: no invocation made, one invalid report each, the value a bare code
  // or the whole text of a wrapped error.
  dispatchRunTask(Info("c-1", "Period", 1, "not a cron"));
  dispatchRunTask(Info("c-2", "Period", 1, "0 0 0 1 1 ? 2020"));
  dispatchRunTask(Info("c-3", "Rate", 1, "rate(0m)"));
  EXPECT_FALSE(getPeriodicTask("c-1"));
  EXPECT_EQ(created_.load(), 1);
  EXPECT_THAT(writer_->Text(), HasSubstr("Report errors for invalid cron/rate/at expression"));
  auto invalid = Queries("invalid");
  ASSERT_EQ(invalid.size(), 3u);
  EXPECT_EQ(invalid[0], "taskId=c-1&invokeVersion=1&param=cron&value=InvalidCronExpression");
  EXPECT_EQ(invalid[1], "taskId=c-2&invokeVersion=1&param=cron&value=CronExpressionExpired");
  EXPECT_THAT(invalid[2], StartsWith("taskId=c-3&invokeVersion=1&param=cron&value="));
  EXPECT_THAT(invalid[2], HasSubstr("InvalidRateExpression%3A"));

  SetPeriodicTimerManagerForTest(nullptr);
  if (timermanager::GetTimerManager() == nullptr) {
    auto scheduled = schedulePeriodicTask(Info("n-1", "Rate", 1, "rate(1m)"));
    ASSERT_FALSE(scheduled);
    EXPECT_EQ(scheduled.error().Message(), "Global TimerManager instance is not initialized");
    EXPECT_FALSE(cancelPeriodicTask(Info("n-1", "Rate"), false));
  }
}

}  // namespace
}  // namespace morvex::taskengine
