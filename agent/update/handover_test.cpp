#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <optional>
#include <thread>

#include "agent/channel/dispatch.h"
#include "agent/taskengine/fetch.h"
#include "agent/taskengine/task_factory.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "agent/update/test_support.h"
#include "agent/update/update.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitFor;

// The hand-over with an updater double that records how it was started.
class HandOverTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    ::setenv("MORVEX_UPDATE_TEST_MARK", "inherited", 1);
  }
  void TearDown() override {
    ::unsetenv("MORVEX_UPDATE_TEST_MARK");
    taskengine::GetTaskFactory().RemoveTaskByName("once");
    taskengine::GetTaskFactory().RemoveTaskByName("periodic");
    taskengine::FetchingTaskCounter.store(0);
    UpdateTest::TearDown();
  }

  std::string Script() const { return (P() / "2.2.3.705" / "update_install").string(); }
  fs::path Record(const std::string& what) const { return root_ / ("record." + what); }
  // An updater that records its arguments, one mark of its environment, its process id and
  // group and where its descriptors 0 to 2 lead, then does `then`.
  void WriteRecordingUpdator(const std::string& then) {
    const std::string rec = (root_ / "record").string();
    WriteUpdator(0755,
                 "#!/bin/sh\n"
                 "printf '%s\\n' \"$@\" > " +
                     rec +
                     ".args\n"
                     "echo \"$MORVEX_UPDATE_TEST_MARK\" > " +
                     rec +
                     ".env\n"
                     "read -r pid comm state ppid pgrp rest < /proc/$$/stat\n"
                     "echo \"$pid $pgrp\" > " +
                     rec +
                     ".group\n"
                     "fds=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\"\n"
                     "echo \"$fds $(readlink /proc/$$/fd/2)\" > " +
                     rec + ".fds\n" + then + "\n");
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void RemoveRecords() {
    for (const char* what : {"args", "env", "group", "fds"}) fs::remove(Record(what));
  }

  static std::shared_ptr<taskengine::Task> MakeTask(const std::string& id,
                                                    const std::string& cron) {
    models::RunTaskInfo info;
    info.TaskId = id;
    info.Cronat = cron;
    return std::make_shared<taskengine::Task>(info, std::nullopt, nullptr, nullptr, nullptr);
  }
  // Whether another thread finds the task-fetch lock taken.
  static bool FetchLockHeld() {
    return std::async(std::launch::async,
                      [] {
                        if (!taskengine::FetchingTaskLock.try_lock()) return true;
                        taskengine::FetchingTaskLock.unlock();
                        return false;
                      })
        .get();
  }
  // What each wait of the hand-over saw: the critical-action flag and the lock.
  struct Seen {
    bool critical;
    bool locked;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen_;
  void RecordEachWait(std::function<void(size_t)> then) {
    onWait_ = [this, then](std::chrono::seconds d) {
      EXPECT_EQ(d, 5s);
      EXPECT_TRUE(cpuIntensiveActionRunning().IsSet());
      seen_.push_back({criticalActionRunning().IsSet(), FetchLockHeld()});
      then(seen_.size());
    };
  }
  bool Ran() const { return fs::exists(Record("args")); }
  void ExpectAllClear() {
    EXPECT_FALSE(criticalActionRunning().IsSet());
    EXPECT_FALSE(cpuIntensiveActionRunning().IsSet());
    EXPECT_FALSE(FetchLockHeld());
  }
};

TEST_F(HandOverTest, RunnerStartsTheUpdatorDetachedAndReportsHowItEnded) {
  struct Row {
    std::string name;
    std::string then;      // "" with no updater at all
    std::string wantType;  // "" for no report
    std::string wantStatus;
    std::optional<int> wantExitcode;
  };
  const std::string failed = "AgentUpdateFailure:ExecuteUpdateScriptRunnerFailed";
  const std::vector<Row> rows = {
      {"exit 0", "exit 0", "", "", std::nullopt},
      {"exit 1", "exit 1", failed + ":UnexpectedExitStatus", "Success", 1},
      {"exit 127", "exit 127", failed + ":FileNotExist", "Success", 127},
      {"exit 130", "exit 130", failed + ":ExitedBySignal", "Success", 130},
      {"own SIGTERM", "kill -TERM $$", failed + ":Killed", "Success", -1},
      {"past the limit", "exec sleep 60",
       "AgentUpdateFailure:ExecuteUpdateScriptRunnerTimeout:Killed", "Timeout", -1},
      {"missing", "", failed + ":FileNotExist", "Failed", std::nullopt},
  };
  Hooks h = TestHooks();
  h.updatorTimeLimit = 1;
  SetHooksForTest(h);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RemoveRecords();
    server_.ClearRequests();
    if (row.then.empty()) {
      fs::remove(UpdatorPath());
    } else {
      WriteRecordingUpdator(row.then);
    }
    auto start = std::chrono::steady_clock::now();
    ExecuteUpdateScriptRunner(Script());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    if (!row.then.empty()) {
      EXPECT_EQ(Read(Record("args")), "--local_install\n" + Script() + "\n");
      EXPECT_EQ(Read(Record("env")), "inherited\n");
      std::istringstream group(Read(Record("group")));
      pid_t pid = 0, pgrp = -1;
      group >> pid >> pgrp;
      EXPECT_EQ(pid, pgrp) << "a process group of its own";
      EXPECT_EQ(Read(Record("fds")), "/dev/null /dev/null /dev/null\n");
    }
    auto reports = Reports();
    if (row.wantType.empty()) {
      EXPECT_TRUE(reports.empty()) << reports[0].type;
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, row.wantType);
    const nlohmann::json& context = reports[0].info["failureContext"];
    EXPECT_EQ(context["executionStatus"], row.wantStatus);
    EXPECT_EQ(context["updatorPath"], UpdatorPath().string());
    EXPECT_EQ(context["updateScriptPath"], Script());
    if (row.wantExitcode) {
      EXPECT_EQ(context["exitcode"], *row.wantExitcode) << context.dump();
    } else {
      EXPECT_FALSE(context.contains("exitcode")) << context.dump();
    }
    EXPECT_TRUE(reports[0].info["updateInfo"].is_null());
  }
  EXPECT_EQ(log_->Count("Executing update script via updator timeout"), 1u);
  EXPECT_EQ(log_->Count("Failed to execute update script via updator"), 5u);
}

TEST_F(HandOverTest, OneTimeTaskHoldsTheRunBackAndAPeriodicOneDoesNot) {
  WriteRecordingUpdator("exit 0");
  ASSERT_TRUE(taskengine::GetTaskFactory().AddTask(MakeTask("periodic", "0 * * * * *")));
  ASSERT_TRUE(taskengine::GetTaskFactory().AddTask(MakeTask("once", "")));
  std::string kick;
  RecordEachWait([&](size_t n) {
    EXPECT_FALSE(Ran());
    if (n == 3) taskengine::GetTaskFactory().RemoveTaskByName("once");
    if (n == 4) kick = channel::OnRecvMsg("kick_vm task run t-1", channel::kChannelWebsocket);
  });
  EXPECT_TRUE(executeUpdateScript(Script()));
  EXPECT_EQ(seen_,
            (std::vector<Seen>{{false, false}, {false, false}, {false, false}, {true, true}}))
      << "three waits for the task, then the 5 s hold with the lock";
  EXPECT_EQ(kick, "reject:kick_vm task run t-1");
  EXPECT_TRUE(Ran());
  ExpectAllClear();
  EXPECT_EQ(channel::OnRecvMsg("kick_vm noop", channel::kChannelWebsocket), "accept:kick_vm noop");
}

TEST_F(HandOverTest, BusyFetchLockKeepsTheFlagForTheWaitThenClearsIt) {
  WriteRecordingUpdator("exit 0");
  std::promise<void> release;
  std::promise<void> taken;
  std::thread holder([&] {
    std::lock_guard lock(taskengine::FetchingTaskLock);
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  RecordEachWait([&](size_t n) {
    // A fetch begins while the lock is busy; it ends, and the lock comes free, during the
    // next wait.
    if (n == 1) taskengine::FetchingTaskCounter.store(1);
    if (n == 2) {
      taskengine::FetchingTaskCounter.store(0);
      release.set_value();
      holder.join();
    }
  });
  EXPECT_TRUE(executeUpdateScript(Script()));
  EXPECT_EQ(seen_, (std::vector<Seen>{{true, true}, {false, true}, {true, true}}))
      << "the flag is cleared after the wait for the busy lock";
  EXPECT_TRUE(Ran());
  ExpectAllClear();
}

TEST_F(HandOverTest, FetchDuringTheHoldReleasesTheLockWithoutARun) {
  WriteRecordingUpdator("exit 0");
  RecordEachWait([&](size_t n) {
    EXPECT_FALSE(Ran());
    if (n == 1) taskengine::FetchingTaskCounter.store(1);
    if (n == 2) taskengine::FetchingTaskCounter.store(0);
  });
  EXPECT_TRUE(executeUpdateScript(Script()));
  EXPECT_EQ(seen_, (std::vector<Seen>{{true, true}, {false, false}, {true, true}}))
      << "the hold, a wait without flag and lock, a second hold";
  EXPECT_TRUE(Ran());
  ExpectAllClear();
}

TEST_F(HandOverTest, CanceledWaitsGiveTheHandOverUp) {
  WriteRecordingUpdator("exit 0");
  Hooks h = TestHooks();
  h.wait = [](std::chrono::seconds) { return false; };
  SetHooksForTest(h);
  EXPECT_TRUE(executeUpdateScript(Script()));
  EXPECT_FALSE(Ran());
  ExpectAllClear();
}

// The update-check timer on a clock of the test's own; its job finds updating switched off
// and logs that.
class CheckTimerTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    Hooks h = TestHooks();
    h.timers = manager_.get();
    SetHooksForTest(h);
    SetUpdateSwitch(false);
  }
  void TearDown() override {
    SetUpdateSwitch(true);
    UpdateTest::TearDown();
  }
  size_t Runs() const { return log_->Count("Updating has been disabled due to configuration"); }
  // The clock moves on once the timer sleeps, and the timer has seen it when this returns.
  void Advance(base::Duration d) {
    ASSERT_TRUE(clock_->WaitForSleepers());
    clock_->Advance(d);
    ASSERT_TRUE(clock_->WaitForSleepers());
  }
  bool RanTimes(size_t n) {
    return WaitFor([&] { return Runs() == n && !CheckTimerForTest()->IsRunning(); });
  }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(480000)));
  std::unique_ptr<timermanager::TimerManager> manager_ =
      std::make_unique<timermanager::TimerManager>(clock_);
};

TEST_F(CheckTimerTest, RunsEveryIntervalAndATriggerRestartsTheRhythm) {
  ASSERT_TRUE(InitCheckUpdateTimer());
  auto timer = CheckTimerForTest();
  ASSERT_TRUE(timer);
  auto again = InitCheckUpdateTimer();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Update check timer has been initialized");
  EXPECT_EQ(CheckTimerForTest(), timer) << "the first timer stays";
  auto schedule = std::dynamic_pointer_cast<timermanager::MutableScheduled>(timer->Schedule());
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->Interval(), 1800s);

  Advance(1799s);
  EXPECT_EQ(Runs(), 0u) << "not at once";
  Advance(1s);
  ASSERT_TRUE(RanTimes(1));

  // 600 s later a trigger runs the job now; the next run comes 1800 s after the trigger,
  // not 1800 s after the last one.
  Advance(600s);
  TriggerUpdateCheck();
  ASSERT_TRUE(RanTimes(2));
  Advance(1799s);
  EXPECT_EQ(Runs(), 2u);
  Advance(1s);
  ASSERT_TRUE(RanTimes(3));

  // Two triggers at once: each waits its turn, neither is lost or stuck.
  ASSERT_TRUE(clock_->WaitForSleepers());
  std::thread first(TriggerUpdateCheck);
  std::thread second(TriggerUpdateCheck);
  first.join();
  second.join();
  // Both are taken once the timer sleeps again; a run they started then ends.
  ASSERT_TRUE(clock_->WaitForSleepers());
  ASSERT_TRUE(WaitFor([&] { return !timer->IsRunning(); }));
  EXPECT_GE(Runs(), 4u);
  EXPECT_LE(Runs(), 5u) << "the second is skipped while the first one's run goes on";

  // A failing check is logged; the timer goes on.
  SetUpdateSwitch(true);
  fs::remove(UpdatorPath());
  const size_t before = log_->Count("Failed to check update periodically");
  Advance(1800s);
  ASSERT_TRUE(WaitFor([&] {
    return log_->Count("Failed to check update periodically") == before + 1 && !timer->IsRunning();
  }));
  auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().updateReason, "Periodic");
  EXPECT_EQ(events.back().errmsg.rfind("Updator is required but not found", 0), 0u);
}

TEST_F(CheckTimerTest, TriggerWithoutTimerDoesNothing) {
  TriggerUpdateCheck();
  EXPECT_FALSE(CheckTimerForTest());
  Hooks h = TestHooks();
  SetHooksForTest(h);  // no manager of the test's, and the process has none
  if (timermanager::GetTimerManager() == nullptr) {
    auto r = InitCheckUpdateTimer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Global TimerManager instance is not initialized");
  }
}

}  // namespace
}  // namespace morvex::update
