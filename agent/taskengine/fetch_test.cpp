#include "agent/taskengine/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/taskengine/periodic.h"
#include "agent/taskengine/report.h"
#include "agent/taskengine/task_factory.h"
#include "agent/taskengine/test_support.h"
#include "agent/taskengine/timermanager/test_time.h"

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

class FetchDispatchTest : public testsupport::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ResetFetchStateForTest();
    SetKickRefetchDelayForTest(std::chrono::milliseconds(50));
    SetNewTaskForTest(
        [this](models::RunTaskInfo info, std::optional<timermanager::Location> zone,
               FinishCallback onFinish,
               ReportErrorCallback onReportError) -> base::Result<std::shared_ptr<Task>> {
          ++created_;
          lastZone_ = zone;
          return std::make_shared<Task>(std::move(info), std::move(zone), std::move(onFinish),
                                        std::move(onReportError), nullptr);
        });
    SetPeriodicTimerManagerForTest(&timers_);
  }
  void TearDown() override {
    SetNewTaskForTest({});
    SetPeriodicTimerManagerForTest(nullptr);
    ResetFetchStateForTest();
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
    return info;
  }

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
    "test": [{"task": {"taskID": "x-1", "type": "RunShellScript"}, "repeat": "Once"}],
    "file": [{"task": {"taskID": "f-1", "name": ""}}],
    "session": [{"channelId": "c-1"}]
  })");
  EXPECT_EQ(Fetch(false, "t", 0), 4);
  EXPECT_EQ(ListQueries().size(), 1u);
  EXPECT_EQ(writer_->Count("Unknown repeat type"), 2u);
  EXPECT_EQ(created_.load(), 1) << "only the test task became a task";
  EXPECT_FALSE(GetTaskFactory().ContainsTaskByName("x-1")) << "a test task is never registered";
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/v1/task/invalid").size(), 1u) << "the file's report";
  ASSERT_TRUE(WaitFor([&] { return !server_.RequestsTo("/tarsk/api/v1/session/status").empty(); }));

  // A kick whose list holds only test tasks counts 0 and asks again.
  server_.ClearRequests();
  ListReply(R"({"test": [{"task": {"taskID": "x-2"}, "repeat": "Once"}]})");
  EXPECT_EQ(Fetch(true, "x-2", 0), 0);
  EXPECT_EQ(ListQueries().size(), 2u);
}

TEST_F(FetchDispatchTest, RegisteredOneTimeTasksAreNotFetchedAgain) {
  auto& factory = GetTaskFactory();
  auto running =
      std::make_shared<Task>(Info("o-1", "Once", 3), std::nullopt, nullptr, nullptr, nullptr);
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
  // An invalid expression: no invocation made at all.
  dispatchRunTask(Info("c-1", "Period", 1, "not a cron"));
  EXPECT_FALSE(getPeriodicTask("c-1"));
  EXPECT_EQ(created_.load(), 1);
  EXPECT_THAT(writer_->Text(), HasSubstr("Report errors for invalid cron/rate/at expression"));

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
