#include "agent/util/daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/flagging/flagging.h"
#include "common/pathutil/pathutil.h"
#include "common/util/systemdutil/systemdutil.h"
#include "testing/dbus/dbus.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureWriter : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    written_.notify_all();
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits (at most 20 s) until the text holds `part` `count` times.
  bool WaitFor(const std::string& part, std::size_t count = 1) const {
    std::unique_lock lock(mu_);
    return written_.wait_for(lock, 20s, [&] {
      std::size_t seen = 0;
      for (auto at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) {
        ++seen;
      }
      return seen >= count;
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::string text_;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- daemon mode ---

TEST(DaemonizeTest, ParentEndsAtOnceAndTheChildRunsDetachedFromItsOwnExecutable) {
  fs::path dir = fs::path(testing::TempDir()) / ("daemonize_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "decoy");
  const std::string report = (dir / "report").string();
  // A program of the same name first on PATH must not be the one started.
  const fs::path decoy = dir / "decoy" / "agent_util_daemon_probe";
  std::ofstream(decoy) << "#!/bin/sh\necho decoy > \"$DAEMON_PROBE_OUT\"\n";
  fs::permissions(decoy, fs::perms(0755));

  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::close(output[0]);
    ::close(output[1]);
    std::string path = (dir / "decoy").string() + ":/usr/bin:/bin";
    std::string outEnv = "DAEMON_PROBE_OUT=" + report;
    std::string pathEnv = "PATH=" + path;
    char* envp[] = {outEnv.data(), pathEnv.data(), nullptr};
    char name[] = "agent_util_daemon_probe";
    char* argv[] = {name, nullptr};
    ::execve(DAEMON_PROBE, argv, envp);
    ::_exit(127);
  }
  ::close(output[1]);
  std::string printed;
  char buf[256];
  ssize_t n;
  while ((n = ::read(output[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
  ::close(output[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(printed, "") << "the parent prints nothing";

  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(report));
  EXPECT_EQ(ReadAll(report), std::string("argc=1\nownGroup=yes\nfd0=/dev/null\nfd1=/dev/null\n"
                                         "fd2=/dev/null\nexe=") +
                                 fs::canonical(DAEMON_PROBE).string() + "\n");
  fs::remove_all(dir);
}

// --- guard-daemon unit control ---

class OperatePellonDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    auto bus = dbus::SystemdBus::Start();
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
    bus_->Fake().AddUnit(kPellonDaemonUnit);
    internal::SetIsRunningSystemdForTest([] { return true; });
    capture_ = std::make_shared<CaptureWriter>();
    logger_.SetOutput(capture_);
  }
  void TearDown() override { internal::SetIsRunningSystemdForTest(nullptr); }

  std::unique_ptr<dbus::SystemdBus> bus_;
  std::shared_ptr<CaptureWriter> capture_;
  log::Logger logger_;
};

TEST_F(OperatePellonDaemonTest, StartsOrStopsTheUnitAndLogsTheOutcome) {
  struct Case {
    std::string name;
    flagging::PlainValue value;
    std::function<void(dbus::FakeSystemd&)> script;
    std::vector<std::string> calls;  // "member unit mode"
    std::string line;                // expected in the log
  };
  const Case cases[] = {
      {"on",
       true,
       nullptr,
       {"StartUnit PellonDaemon.service replace"},
       "Start PellonDaemon.service unit: done"},
      {"off",
       false,
       nullptr,
       {"StopUnit PellonDaemon.service replace"},
       "Stop PellonDaemon.service unit: done"},
      {"job failed",
       true,
       [](dbus::FakeSystemd& f) { f.SetJobResult("failed"); },
       {"StartUnit PellonDaemon.service replace"},
       "Start PellonDaemon.service unit: failed"},
      {"unit not installed",
       true,
       [](dbus::FakeSystemd& f) { f.SetUnits({}); },
       {"StartUnit PellonDaemon.service replace"},
       "Start PellonDaemon.service unit failed"},
      {"unit not installed, off",
       false,
       [](dbus::FakeSystemd& f) { f.SetUnits({}); },
       {"StopUnit PellonDaemon.service replace"},
       "Stop PellonDaemon.service unit failed"},
      {"not a switch", int64_t{1}, nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.reset();  // first: it puts back the bus address it found
    auto bus = dbus::SystemdBus::Start();
    ASSERT_TRUE(bus);
    bus_ = std::move(*bus);
    bus_->Fake().AddUnit(kPellonDaemonUnit);
    if (c.script) c.script(bus_->Fake());
    capture_->Clear();

    OperatePellonDaemon(logger_, c.value);
    std::vector<std::string> calls;
    for (const auto& call : bus_->Fake().Calls()) {
      calls.push_back(call.member + " " + call.unit + " " + call.mode);
    }
    EXPECT_EQ(calls, c.calls);
    if (c.line.empty()) {
      EXPECT_EQ(capture_->Text(), "");
    } else {
      EXPECT_TRUE(capture_->WaitFor(c.line)) << capture_->Text();
    }
    if (c.line.ends_with("unit failed")) {
      // systemd's error travels as a field.
      EXPECT_NE(capture_->Text().find("error=\"Unit PellonDaemon.service not found.\""),
                std::string::npos)
          << capture_->Text();
    }
  }
}

TEST_F(OperatePellonDaemonTest, DoesNothingWhereSystemdDoesNotRunTheMachine) {
  internal::SetIsRunningSystemdForTest([] { return false; });
  OperatePellonDaemon(logger_, true);
  OperatePellonDaemon(logger_, false);
  EXPECT_TRUE(bus_->Fake().Calls().empty());
  EXPECT_EQ(capture_->Text(), "");
}

TEST_F(OperatePellonDaemonTest, AnUnansweredCallEndsAfterItsDeadlineWithAnErrorLine) {
  bus_->Fake().SetAnswerCalls(false);
  OperatePellonDaemon(logger_, true);
  EXPECT_NE(capture_->Text().find("Start PellonDaemon.service unit failed"), std::string::npos)
      << capture_->Text();
  bus_->Fake().ReleaseHeldCalls();
}

// The callback as the configuration applies it, in an installation tree of its own.
class OperatePellonDaemonConfigTest : public OperatePellonDaemonTest {
 protected:
  void SetUp() override {
    OperatePellonDaemonTest::SetUp();
    root_ = fs::path(testing::TempDir()) / ("operate_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "1.0");
    pathutil::SetExecutablePathForTest((root_ / "1.0" / "morvex-service").string());
    md_.ExportAddress();
    log::GetLogger().SetOutput(capture_);
    flagging::InitConfig(logger_);
  }
  void TearDown() override {
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
    OperatePellonDaemonTest::TearDown();
  }

  fs::path root_;
  metadata::FakeMetadataService md_;
};

TEST_F(OperatePellonDaemonConfigTest, FollowsTheConfigurationItemAtStartChangesAndReloads) {
  auto calls = [&] {
    std::vector<std::string> out;
    for (const auto& c : bus_->Fake().Calls()) out.push_back(c.member);
    return out;
  };
  ASSERT_TRUE(flagging::RegisterCallbackAndApply(
      logger_, {{flagging::kPellonDaemonActive, OperatePellonDaemon}}));
  EXPECT_EQ(calls(), std::vector<std::string>{"StartUnit"}) << "applied at once (on by default)";
  EXPECT_TRUE(capture_->WaitFor("Start PellonDaemon.service unit: done"));

  ASSERT_TRUE(flagging::UpdateConfigRuntime(logger_, {"pellonDaemon.active", "disabled"}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"StartUnit", "StopUnit"}));

  // A reload with the item on in the sources starts the unit again.
  flagging::ReloadConfig(logger_);
  EXPECT_EQ(calls(), (std::vector<std::string>{"StartUnit", "StopUnit", "StartUnit"}));
  EXPECT_TRUE(capture_->WaitFor("Stop PellonDaemon.service unit: done"));
  EXPECT_TRUE(capture_->WaitFor("Start PellonDaemon.service unit: done", 2));
}

// A job that takes 3 s to end: the callback returns once systemd has queued it, so the
// configuration (whose locks the callback runs under) can be read meanwhile; the job's
// word is logged when it comes.
TEST_F(OperatePellonDaemonConfigTest, TheJobsEndIsAwaitedOffTheConfigurationLocks) {
  bus_->Fake().SetSendJobRemoved(false);

  auto apply = std::async(std::launch::async, [&] {
    return flagging::RegisterCallbackAndApply(
        logger_, {{flagging::kPellonDaemonActive, OperatePellonDaemon}});
  });
  ASSERT_TRUE(bus_->Fake().WaitForCalls(1, 20s));
  auto getter = std::async(std::launch::async, [] { return flagging::GetTaskKeepScriptFile(); });
  EXPECT_EQ(getter.wait_for(20s), std::future_status::ready) << "a getter waits for the job";
  EXPECT_EQ(apply.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(capture_->Text().find("Start PellonDaemon.service unit:"), std::string::npos);

  std::this_thread::sleep_for(3s);  // the job's own time
  const auto jobs = bus_->Fake().JobPaths();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_TRUE(bus_->Fake().EmitJobRemoved(jobs[0], kPellonDaemonUnit, "done"));
  EXPECT_TRUE(capture_->WaitFor("Start PellonDaemon.service unit: done")) << capture_->Text();
  EXPECT_TRUE(apply.get());
}

}  // namespace
}  // namespace morvex::daemon
