#include "common/util/systemdutil/systemdutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/wraptask.h"
#include "testing/dbus/dbus.h"

namespace morvex::systemdutil {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kGenerous = std::chrono::seconds(30);
constexpr const char* kUnit = "PellonDaemon.service";

base::Context Generous() { return base::Context::WithTimeout(kGenerous); }

class SystemdBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = dbus::SystemdBus::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    bus_->Fake().AddUnit(kUnit);
    // A failing test never waits minutes for a job.
    SetJobWaitLimit(kGenerous);
    // Never the machine's own private socket.
    SetPrivateSocketPath(bus_->Dir() + "/private");
  }
  void TearDown() override {
    SetJobWaitLimit(kDefaultJobWaitLimit);
    bus_.reset();
  }

  dbus::FakeSystemd& Fake() { return bus_->Fake(); }

  std::unique_ptr<dbus::SystemdBus> bus_;
};

TEST(IsSystemdRunDirTest, OnlyARealDirectoryCounts) {
  auto dir = dbus::MakeTempDir("morvex-systemd-");
  ASSERT_TRUE(dir);
  std::string real = *dir + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  std::string link = *dir + "/link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  std::string file = *dir + "/file";
  std::ofstream(file) << "x";

  struct Case {
    std::string path;
    bool want;
  } cases[] = {{real, true}, {link, false}, {file, false}, {*dir + "/missing", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(internal::IsSystemdRunDir(c.path), c.want) << c.path;
  }
  dbus::RemoveTree(*dir);
}

TEST(IsRunningSystemdTest, FirstAnswerIsKept) {
  // The path is a link to a directory at the first call, a directory later.
  auto dir = dbus::MakeTempDir("morvex-systemd-");
  ASSERT_TRUE(dir);
  std::string real = *dir + "/real";
  std::string path = *dir + "/system";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
  SetSystemdRunDirForTest(path);

  EXPECT_FALSE(IsRunningSystemd());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_TRUE(internal::IsSystemdRunDir(path));
  EXPECT_FALSE(IsRunningSystemd());
  dbus::RemoveTree(*dir);
}

TEST_F(SystemdBusTest, SystemStateIsTheManagersPropertyWithoutQuotes) {
  for (std::string state : {"running", "stopping", "degraded"}) {
    Fake().SetSystemState(state);
    auto got = SystemState(Generous());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, state);
  }
}

TEST_F(SystemdBusTest, StartAndStopReturnTheJobsResultWord) {
  struct Case {
    bool start;
    std::string word;
  } cases[] = {{true, "done"}, {false, "done"}, {true, "failed"}, {false, "canceled"}};
  std::size_t calls = 0;
  for (const auto& c : cases) {
    Fake().SetJobResult(c.word);
    auto got = c.start ? StartUnit(Generous(), kUnit) : StopUnit(Generous(), kUnit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.word);
    auto recorded = Fake().Calls();
    ASSERT_EQ(recorded.size(), ++calls);
    EXPECT_EQ(recorded.back().member, c.start ? "StartUnit" : "StopUnit");
    EXPECT_EQ(recorded.back().unit, kUnit);
    EXPECT_EQ(recorded.back().mode, "replace");
  }
}

TEST_F(SystemdBusTest, MissingUnitGivesSystemdsErrorAndTheConnectionStays) {
  auto got = StartUnit(Generous(), "nope.service");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Unit nope.service not found.");
  auto* detail = got.error().As<DbusErrorDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->name, "org.freedesktop.systemd1.NoSuchUnit");

  auto stopped = StopUnit(Generous(), "nope.service");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "Unit nope.service not found.");

  auto state = SystemState(Generous());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, "running");
}

TEST_F(SystemdBusTest, BusRestartBetweenCallsReconnectsOnce) {
  ASSERT_TRUE(SystemState(Generous()));
  ASSERT_TRUE(bus_->Restart());

  auto got = StartUnit(Generous(), kUnit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "done");
  // Sent once, on the new connection.
  EXPECT_EQ(Fake().Calls().size(), 1u);

  ASSERT_TRUE(bus_->Restart());
  Fake().SetSystemState("stopping");
  auto state = SystemState(Generous());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, "stopping");
}

TEST_F(SystemdBusTest, NoThreadForANewConnectionIsAConnectErrorUntilOneCanBeHad) {
  ASSERT_TRUE(SystemState(Generous()));
  ASSERT_TRUE(bus_->Restart());
  base::FailTaskStartsForTest(true);
  auto got = SystemState(Generous());
  base::FailTaskStartsForTest(false);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("failed to connect to dbus "));
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_THAT(got.error().Cause()->Message(),
              StartsWith("dbus: start the connection: cannot start a task: "));

  auto state = SystemState(Generous());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, "running");
}

TEST_F(SystemdBusTest, NoBusGivesTheConnectErrorUntilTheBusComesBack) {
  ASSERT_TRUE(SystemState(Generous()));
  Fake().Stop();
  bus_->Daemon().Stop();

  for (int i = 0; i < 2; ++i) {
    auto got = SystemState(Generous());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                StartsWith("failed to connect to dbus (hint: for rootless containers, maybe you "
                           "need to install dbus-user-session package, see "));
    EXPECT_NE(got.error().Cause(), nullptr);
  }

  ASSERT_TRUE(bus_->Daemon().Restart());
  ASSERT_TRUE(Fake().Start(bus_->Address()));
  auto state = SystemState(Generous());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(*state, "running");
}

TEST_F(SystemdBusTest, ManagerGoneButBusUpIsAnErrorNotAReconnect) {
  ASSERT_TRUE(SystemState(Generous()));
  Fake().Stop();
  auto got = StartUnit(Generous(), kUnit);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().As<DbusErrorDetail>(), nullptr) << got.error().Message();

  ASSERT_TRUE(Fake().Start(bus_->Address()));
  auto again = StartUnit(Generous(), kUnit);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, "done");
}

TEST_F(SystemdBusTest, DeadlineBeforeTheReplyFailsAndNothingWaitsForTheJob) {
  Fake().SetAnswerCalls(false);
  auto got = StartUnit(base::Context::WithTimeout(300ms), kUnit);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrDeadlineExceeded())) << got.error().Message();
  ASSERT_TRUE(Fake().WaitForCalls(1, kGenerous));

  // The late reply and its JobRemoved find nobody; the next job gets its own result.
  Fake().ReleaseHeldCalls();
  Fake().SetAnswerCalls(true);
  Fake().SetJobResult("failed");
  auto next = StartUnit(Generous(), kUnit);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, "failed");
}

TEST_F(SystemdBusTest, StopRequestCancelsTheCall) {
  Fake().SetAnswerCalls(false);
  std::stop_source stop;
  auto pending = std::async(std::launch::async,
                            [&] { return StopUnit(base::Context(stop.get_token()), kUnit); });
  ASSERT_TRUE(Fake().WaitForCalls(1, kGenerous));
  stop.request_stop();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled())) << got.error().Message();

  auto expired = SystemState(base::Context::WithTimeout(-1s));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(base::ErrDeadlineExceeded()));
  Fake().ReleaseHeldCalls();
}

TEST_F(SystemdBusTest, WaitForTheJobIsBounded) {
  Fake().SetSendJobRemoved(false);
  SetJobWaitLimit(300ms);
  auto got = StartUnit(Generous(), kUnit);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("no result within 300 ms"));
  EXPECT_THAT(got.error().Message(), HasSubstr("/org/freedesktop/systemd1/job/1"));
}

TEST_F(SystemdBusTest, BusGoneWhileWaitingForTheJobEndsTheWait) {
  Fake().SetSendJobRemoved(false);
  auto pending = std::async(std::launch::async, [] { return StartUnit(Generous(), kUnit); });
  ASSERT_TRUE(Fake().WaitForCalls(1, kGenerous));
  // The job is registered once a later reply on the same connection has come back.
  ASSERT_TRUE(SystemState(Generous()));
  Fake().Stop();
  bus_->Daemon().Stop();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("dbus: connection closed by user"));
}

TEST_F(SystemdBusTest, JobRemovedFromAnotherSenderIsIgnored) {
  Fake().SetSendJobRemoved(false);
  auto pending = std::async(std::launch::async, [] { return StartUnit(Generous(), kUnit); });
  ASSERT_TRUE(Fake().WaitForCalls(1, kGenerous));
  ASSERT_TRUE(SystemState(Generous()));  // the job is registered by now
  auto paths = Fake().JobPaths();
  ASSERT_EQ(paths.size(), 1u);

  sd_bus* rogue = nullptr;
  ASSERT_GE(sd_bus_new(&rogue), 0);
  ASSERT_GE(sd_bus_set_address(rogue, bus_->Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(rogue, 1), 0);
  ASSERT_GE(sd_bus_start(rogue), 0);
  ASSERT_GE(
      sd_bus_emit_signal(rogue, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                         "JobRemoved", "uoss", 1u, paths[0].c_str(), kUnit, "spoofed"),
      0);
  // A round trip through the daemon: the spoofed signal has been routed before the real one.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(rogue, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", &error, nullptr, ""),
            0);
  sd_bus_flush_close_unref(rogue);

  ASSERT_TRUE(Fake().EmitJobRemoved(paths[0], kUnit, "done"));
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "done");
}

TEST_F(SystemdBusTest, ConcurrentJobsEachGetTheirOwnResult) {
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) {
    std::string unit = "unit" + std::to_string(i) + ".service";
    Fake().AddUnit(unit);
    Fake().SetUnitJobResult(unit, "result" + std::to_string(i));
  }
  std::vector<std::future<base::Result<std::string>>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(std::async(std::launch::async, [i] {
      std::string unit = "unit" + std::to_string(i) + ".service";
      return i % 2 == 0 ? StartUnit(Generous(), unit) : StopUnit(Generous(), unit);
    }));
  }
  for (int i = 0; i < kJobs; ++i) {
    auto got = jobs[i].get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "result" + std::to_string(i));
  }
}

// As root, with no system bus, the manager is reached on its private socket.
TEST(PrivateSocketTest, RootFallsBackToThePrivateSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private socket is tried only as root";
  auto dir = dbus::MakeTempDir("morvex-private-");
  ASSERT_TRUE(dir);
  std::optional<std::string> saved;
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved = old;
  std::string nowhere = "unix:path=" + *dir + "/no-bus";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str(), 1);

  {
    dbus::FakeSystemd fake;
    fake.AddUnit(kUnit);
    fake.SetSystemState("stopping");
    fake.SetJobResult("failed");
    ASSERT_TRUE(fake.StartPrivate(*dir + "/private"));
    SetPrivateSocketPath(*dir + "/private");

    auto state = SystemState(Generous());
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(*state, "stopping");
    auto got = StartUnit(Generous(), kUnit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "failed");
    auto missing = StopUnit(Generous(), "nope.service");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "Unit nope.service not found.");
  }

  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  dbus::RemoveTree(*dir);
}

}  // namespace
}  // namespace morvex::systemdutil
