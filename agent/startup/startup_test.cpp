#include "agent/startup/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/checkagentpanic/checkagentpanic.h"
#include "agent/startup/standins.h"
#include "agent/util/daemon/daemon.h"
#include "base/fd.h"
#include "base/spawn.h"
#include "base/wraptask.h"
#include "common/apiserver/provider_children.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/util/osutil/osutil.h"
#include "service/single/single.h"
#include "testing/dbus/dbus.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureWriter : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }
  bool Has(std::string_view piece) const { return Text().find(piece) != std::string::npos; }
  // Whether the pieces appear in this order, each in a later line than the one before.
  bool InOrder(const std::vector<std::string>& pieces) const {
    auto lines = Lines();
    size_t at = 0;
    for (const auto& p : pieces) {
      while (at < lines.size() && lines[at].find(p) == std::string::npos) ++at;
      if (at == lines.size()) return false;
      ++at;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class StderrWriter : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override { return base::WriteAll(2, line); }
};

// Every subsystem at once: records each call, answers as scripted.
class FakeSubsystems final : public ServerAccess,
                             public Events,
                             public TaskEngine,
                             public Channels,
                             public Commanders,
                             public LocalIpc,
                             public SelfUpdate,
                             public StateManager {
 public:
  // Script.
  int hostFailures = 0;
  std::optional<std::string> bootstrapError, updateTimerError, heartbeatError, stateError,
      kdumpError;
  bool startupFetched = false;
  std::string throwIn;  // the call that fails unexpectedly
  bool holdStopReport = false;
  // Keeps the registered actions for RunAction (they hold this object: call ForgetActions).
  bool keepActions = false;

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<std::string> AsyncCalls() const {
    std::lock_guard lock(mu_);
    return async_;
  }
  bool WaitForAsync(const std::string& name) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return async_.count(name) > 0; });
  }
  std::vector<std::vector<std::string>> Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  void ReleaseStopReport() {
    std::lock_guard lock(mu_);
    holdStopReport = false;
    cv_.notify_all();
  }
  void ForgetActions() {
    std::lock_guard lock(mu_);
    actions_.clear();
  }
  void RunAction(const std::string& name) {
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      action = actions_.at(name);
    }
    action();
  }

  // ServerAccess
  void InstallRegionCheck() override { Add("InstallRegionCheck"); }
  std::string GetServerHost() override {
    Add("GetServerHost");
    std::lock_guard lock(mu_);
    return hostFailures-- > 0 ? "" : "server.test";
  }
  void CheckFingerprint() override { Add("CheckFingerprint"); }
  // Events
  void ReportStartup(const std::vector<std::string>& kw) override { Add("ReportStartup", kw); }
  void ReportStoppedSync(const std::vector<std::string>& kw) override {
    std::unique_lock lock(mu_);
    stopped_.push_back(kw);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holdStopReport; });
  }
  void ReportLastPanic(const std::vector<std::string>& kw) override { Add("ReportLastPanic", kw); }
  // TaskEngine
  void EnableFetching() override { Add("EnableFetching"); }
  bool StartupFetched() override {
    Add("StartupFetched");
    return startupFetched;
  }
  int Fetch(bool fromKick, const std::string& taskId, int taskType) override {
    Add("Fetch", {fromKick ? "true" : "false", taskId, std::to_string(taskType)});
    return 0;
  }
  // Channels
  void TryStartGshellChannel() override { Add("TryStartGshellChannel"); }
  void StartChannelMgr() override { Add("StartChannelMgr"); }
  void OnNetworkRecover() override { Add("OnNetworkRecover"); }
  void RegisterActionWhenNetRecover(
      const std::map<std::string, std::function<void()>>& actions) override {
    std::vector<std::string> names;
    for (const auto& [name, f] : actions) names.push_back(name);
    Add("RegisterActionWhenNetRecover", names);
    std::lock_guard lock(mu_);
    if (keepActions) actions_ = actions;
  }
  base::Result<void> InitHeartbeatTimer() override {
    Add("InitHeartbeatTimer");
    return Outcome(heartbeatError);
  }
  void PingwithRetries(int attempts) override {
    Add("PingwithRetries", {std::to_string(attempts)});
  }
  void LogAndReportPanic(const std::string& failure, const std::string& stack) override {
    standin::NewChannels()->LogAndReportPanic(failure, stack);
  }
  void LogAndReportIgnorePanic(const std::string& failure, const std::string& stack) override {
    standin::NewChannels()->LogAndReportIgnorePanic(failure, stack);
  }
  // Commanders
  void InitCommanderManager(const std::string& name) override {
    Add("InitCommanderManager", {name});
  }
  void InitPluginCheckTimer() override { Add("InitPluginCheckTimer"); }
  // LocalIpc
  void InitKeyStore() override { Add("InitKeyStore"); }
  void ListenAndServe() override { AddAsync("ListenAndServe"); }
  // SelfUpdate
  base::Result<void> SafeBootstrapUpdate(std::chrono::seconds preparation,
                                         std::chrono::seconds download) override {
    Add("SafeBootstrapUpdate",
        {std::to_string(preparation.count()), std::to_string(download.count())});
    return Outcome(bootstrapError);
  }
  base::Result<void> InitCheckUpdateTimer() override {
    Add("InitCheckUpdateTimer");
    return Outcome(updateTimerError);
  }
  void ReportLastOsPanic() override { AddAsync("ReportLastOsPanic"); }
  base::Result<void> CheckKdumpTimer() override {
    Add("CheckKdumpTimer");
    return Outcome(kdumpError);
  }
  void StartSelfKillMon() override { Add("StartSelfKillMon"); }
  // StateManager
  base::Result<void> InitStateManagerTimer() override {
    Add("InitStateManagerTimer");
    return Outcome(stateError);
  }

 private:
  void Add(const std::string& name, const std::vector<std::string>& args = {}) {
    if (name == throwIn) throw std::runtime_error("thrown in " + name);
    std::string call = name;
    for (const auto& a : args) call += " " + a;
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  void AddAsync(const std::string& name) {
    std::lock_guard lock(mu_);
    async_.insert(name);
    cv_.notify_all();
  }
  static base::Result<void> Outcome(const std::optional<std::string>& err) {
    if (err) return base::Fail(base::Error(*err));
    return {};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::set<std::string> async_;
  std::vector<std::vector<std::string>> stopped_;
  std::map<std::string, std::function<void()>> actions_;
};

// The wrapper's service, never used by the program.
class NullService final : public service::Service {
 public:
  base::Result<void> Install() override { return {}; }
  base::Result<std::shared_ptr<service::Logger>> Logger(base::Chan<base::Error>*) override {
    return base::Fail(base::Error("none"));
  }
  std::string Platform() const override { return "test"; }
  base::Result<void> Restart() override { return {}; }
  base::Result<void> Run() override { return {}; }
  base::Result<void> Start() override { return {}; }
  base::Result<service::Status> Status() override { return service::Status::StatusUnknown; }
  base::Result<void> Stop() override { return {}; }
  std::string String() const override { return "test"; }
  base::Result<std::shared_ptr<service::Logger>> SystemLogger(base::Chan<base::Error>*) override {
    return base::Fail(base::Error("none"));
  }
  base::Result<void> Uninstall() override { return {}; }
};

class StartupTest : public testing::Test {
 public:
  void SetUp() override {
    static int counter = 0;
    root_ = fs::path(testing::TempDir()) /
            ("startup_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "1.0");
    fs::create_directories(root_ / "tmp");
    pathutil::SetExecutablePathForTest((root_ / "1.0" / "morvex-service").string());
    single::SetLockfile((root_ / "tmp" / "MorvexPellonClientSingleLock.lock").string());
    single::SetPidFileForTest((root_ / "tmp" / "morvex-service.pid").string());
    util::SetIsSystemdLinuxFunc([] { return true; });  // no redirection of the test's streams
    md_.ExportAddress();
    capture_ = std::make_shared<CaptureWriter>();
    log::GetLogger().SetOutput(capture_);
    fake_ = std::make_shared<FakeSubsystems>();
  }
  void TearDown() override {
    base::SetDefaultPanicHandler(base::defaultPanicHandler);
    util::SetIsSystemdLinuxFunc(nullptr);
    single::SetLockfile("");
    single::SetPidFileForTest("");
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }

  Subsystems All() const { return {fake_, fake_, fake_, fake_, fake_, fake_, fake_, fake_}; }
  std::unique_ptr<program> Program() {
    Seams seams;
    seams.sleep = [this](std::chrono::seconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(static_cast<int>(d.count()));
    };
    seams.isColdstart = [this]() -> base::Result<bool> {
      if (coldstartError_) return base::Fail(base::Error("no shared memory"));
      return coldstart_;
    };
    seams.isSystemShutdown = [this](const base::Context&) -> base::Result<bool> {
      if (shutdownError_) return base::Fail(base::Error("no run level"));
      return shutdown_;
    };
    return std::make_unique<program>(All(), "1.2.3.4", "abcdef", seams);
  }
  std::vector<int> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  fs::path root_;
  metadata::FakeMetadataService md_;
  std::shared_ptr<CaptureWriter> capture_;
  std::shared_ptr<FakeSubsystems> fake_;
  bool coldstart_ = true;
  bool coldstartError_ = false;
  bool shutdown_ = false;
  bool shutdownError_ = false;
  std::mutex mu_;
  std::vector<int> sleeps_;
};

TEST_F(StartupTest, EveryStepRunsInOrder) {
  auto bus = dbus::SystemdBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  (*bus)->Fake().AddUnit(daemon::kPellonDaemonUnit);
  daemon::internal::SetIsRunningSystemdForTest([] { return true; });

  fake_->keepActions = true;
  auto p = Program();
  p->run();
  daemon::internal::SetIsRunningSystemdForTest(nullptr);

  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{
                                "InstallRegionCheck",
                                "TryStartGshellChannel",
                                "GetServerHost",
                                "CheckFingerprint",
                                "SafeBootstrapUpdate 40 30",
                                "InitCheckUpdateTimer",
                                "StartChannelMgr",
                                "RegisterActionWhenNetRecover SelectAvailableChannel",
                                "InitHeartbeatTimer",
                                "InitKeyStore",
                                "InitCommanderManager ",
                                "PingwithRetries 3",
                                "EnableFetching",
                                "ReportStartup type cold start osName " + osutil::GetVersion(),
                                "StartupFetched",
                                "Fetch false  0",
                                "InitStateManagerTimer",
                                "InitPluginCheckTimer",
                                "CheckKdumpTimer",
                                "StartSelfKillMon"}))
      << "keywords are recorded as given";
  EXPECT_TRUE(fake_->WaitForAsync("ListenAndServe"));
  EXPECT_TRUE(fake_->WaitForAsync("ReportLastOsPanic")) << "a cold start reports the OS panic";
  EXPECT_EQ(Sleeps(), std::vector<int>{180}) << "the self-monitor starts 180 s later";
  EXPECT_TRUE(p->Started());

  // The lock and the pid file.
  std::ifstream pid(root_ / "tmp" / "morvex-service.pid");
  std::string pidText((std::istreambuf_iterator<char>(pid)), {});
  EXPECT_EQ(pidText, std::to_string(::getpid()));

  // The guard-daemon callback was registered and applied at once.
  ASSERT_EQ((*bus)->Fake().Calls().size(), 1u);
  EXPECT_EQ((*bus)->Fake().Calls()[0].member, "StartUnit");

  // The network-recovery action re-selects the channel.
  fake_->RunAction("SelectAvailableChannel");
  fake_->ForgetActions();
  EXPECT_EQ(fake_->Calls().back(), "OnNetworkRecover");

  EXPECT_TRUE(
      capture_->InOrder({"Starting...... version: 1.2.3.4 githash: abcdef", "phase=InitConfig",
                         "Current working directory is: ", "GET_HOST_OK  server.test",
                         "Started successfully", "Start StartKdumpCheckTimer",
                         "Start StartVirtIoVersionReport success", "Start PerfMon ......"}))
      << capture_->Text();
}

TEST_F(StartupTest, ServerHostWaitBacksOffUpTo180Seconds) {
  struct Case {
    int failures;
    std::vector<int> sleeps;  // before the 180 s of the self-monitor
  };
  const Case cases[] = {
      {0, {}},
      {4, {3, 6, 12, 24}},
      {9, {3, 6, 12, 24, 48, 96, 180, 180, 180}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    fake_ = std::make_shared<FakeSubsystems>();
    fake_->hostFailures = c.failures;
    {
      std::lock_guard lock(mu_);
      sleeps_.clear();
    }
    capture_ = std::make_shared<CaptureWriter>();
    log::GetLogger().SetOutput(capture_);
    Program()->run();

    std::vector<int> want = c.sleeps;
    want.push_back(180);
    EXPECT_EQ(Sleeps(), want);
    auto calls = fake_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetServerHost"), c.failures + 1);
    EXPECT_EQ(calls[2 + c.failures + 1], "CheckFingerprint") << "nothing else while waiting";
    size_t errors = 0;
    for (const auto& line : capture_->Lines()) {
      errors += line.find("msg=GET_HOST_ERROR") != std::string::npos;
    }
    EXPECT_EQ(errors, static_cast<size_t>(c.failures));
  }
}

TEST_F(StartupTest, FailuresThatOnlyLog) {
  struct Case {
    std::string name;
    std::function<void(StartupTest&)> script;
    std::vector<std::string> lines = {};     // expected in the log
    std::vector<std::string> notLines = {};  // not expected
    std::vector<std::string> calls = {};     // expected among the calls
    std::vector<std::string> notCalls = {};  // calls (by name) that must not happen
    bool osPanicReport = true;
  };
  const Case cases[] = {
      {"bootstrap update",
       [](StartupTest& t) { t.fake_->bootstrapError = "no update"; },
       {"Failed to check update when starting: no update", "Started successfully"}},
      {"state manager timer",
       [](StartupTest& t) { t.fake_->stateError = "no timer"; },
       {"Failed to initialize statemanager: no timer", "Start PerfMon ......"}},
      {"kdump timer",
       [](StartupTest& t) { t.fake_->kdumpError = "no kdump"; },
       {"Failed to StartKdumpCheckTimer:  no kdump", "Start PerfMon ......"},
       {"Start StartKdumpCheckTimer"}},
      {"cold-start flag unreadable",
       [](StartupTest& t) { t.coldstartError_ = true; },
       {"Error encountered when detecting cold-start flag"},
       {},
       {},
       {"ReportStartup"}},
      {"restart without reboot",
       [](StartupTest& t) { t.coldstart_ = false; },
       {},
       {},
       {"ReportStartup type not cold start osName " + osutil::GetVersion()},
       {},
       false},
      {"start-up fetch taken along by a kick",
       [](StartupTest& t) { t.fake_->startupFetched = true; },
       {"Startup tasks has been fetched together with kick_off tasks"},
       {},
       {},
       {"Fetch"}},
      {"marker files",
       [](StartupTest& t) {
         fs::create_directories(t.root_ / "1.0" / "config");
         fs::create_directories(t.root_ / "config");
         std::ofstream(t.root_ / "1.0" / "config" / "disable_normalize_crlf");
         std::ofstream(t.root_ / "config" / "disable_taskoutput_ringbuffer");
       },
       {"CRLF-normalization has been disabled due to configuration",
        "TaskOutput-Ringbuffer has been disabled due to configuration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeSubsystems>();
    coldstart_ = true;
    coldstartError_ = false;
    capture_ = std::make_shared<CaptureWriter>();
    log::GetLogger().SetOutput(capture_);
    c.script(*this);
    auto p = Program();
    p->run();

    EXPECT_TRUE(p->Started());
    for (const auto& line : c.lines) EXPECT_TRUE(capture_->Has(line)) << line;
    for (const auto& line : c.notLines) EXPECT_FALSE(capture_->Has(line)) << line;
    auto calls = fake_->Calls();
    EXPECT_EQ(calls.back(), "StartSelfKillMon") << "the sequence went on to its end";
    for (const auto& call : c.calls) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    }
    for (const auto& name : c.notCalls) {
      for (const auto& call : calls) EXPECT_NE(call.rfind(name, 0), 0u) << call;
    }
    if (c.osPanicReport) {
      EXPECT_TRUE(fake_->WaitForAsync("ReportLastOsPanic"));
    } else {
      EXPECT_EQ(fake_->AsyncCalls().count("ReportLastOsPanic"), 0u);
    }
  }
}

TEST_F(StartupTest, FatalStepsEndTheProcessWithStatus1) {
  struct Case {
    std::string name;
    std::function<void(FakeSubsystems&)> script;
    std::string pattern;  // in standard error
  };
  const Case cases[] = {
      {"update timer", [](FakeSubsystems& f) { f.updateTimerError = "timer refused"; },
       "level=fatal msg=\"Failed to initialize update checker: timer refused\""},
      {"heart-beat timer", [](FakeSubsystems& f) { f.heartbeatError = "timer refused"; },
       "level=fatal msg=\"Failed to initialize heartbeat: timer refused\""},
      // An unexpected failure after the crash handler is installed: its fatal line ends it.
      {"crash in a later step", [](FakeSubsystems& f) { f.throwIn = "InitKeyStore"; },
       "level=fatal msg=\"panic: thrown in InitKeyStore"},
      {"crash in the late start", [](FakeSubsystems& f) { f.throwIn = "InitPluginCheckTimer"; },
       "level=fatal msg=\"panic: thrown in InitPluginCheckTimer"},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.script(*fake_);
          log::GetLogger().SetOutput(std::make_shared<StderrWriter>());
          Program()->run();
          std::_Exit(0);
        },
        testing::ExitedWithCode(1), c.pattern);
  }
}

TEST_F(StartupTest, AFailureOfThePreviousCrashReportIsLoggedAndIgnored) {
  // The redirection runs (no systemd) onto stand-ins of the descriptors 1 and 2.
  util::SetIsSystemdLinuxFunc([] { return false; });
  int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  checkagentpanic::internal::SetStdFdsForTest(out, err);
  fs::create_directories(root_ / "1.0" / "log");
  std::ofstream(root_ / "1.0" / "log" / "morvex-service.err") << "panic: old crash\n";
  fake_->throwIn = "ReportLastPanic";

  auto p = Program();
  p->run();
  checkagentpanic::internal::SetStdFdsForTest(-1, -1);
  checkagentpanic::internal::ResetForTest();
  ::close(out);
  ::close(err);

  EXPECT_TRUE(capture_->Has("level=error msg=\"panic ignored: thrown in ReportLastPanic"))
      << capture_->Text();
  EXPECT_TRUE(p->Started());
  EXPECT_EQ(fake_->Calls().back(), "StartSelfKillMon");
}

TEST_F(StartupTest, StopReportsOnlyOnceStartedWithTheShutdownReason) {
  NullService svc;
  {
    auto p = Program();
    ASSERT_TRUE(p->Stop(svc));
    EXPECT_TRUE(capture_->InOrder({"Stopping ......", "Stopped"}));
    EXPECT_TRUE(fake_->Stopped().empty()) << "no event before \"Started successfully\"";
  }
  struct Case {
    bool shutdown;
    bool error;
    std::string reason;
  };
  const Case cases[] = {
      {true, false, "shutdown"}, {false, false, "unknown"}, {false, true, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + (c.error ? " (error)" : ""));
    fake_ = std::make_shared<FakeSubsystems>();
    shutdown_ = c.shutdown;
    shutdownError_ = c.error;
    capture_ = std::make_shared<CaptureWriter>();
    log::GetLogger().SetOutput(capture_);
    auto p = Program();
    p->run();
    ASSERT_TRUE(p->Stop(svc));
    EXPECT_EQ(fake_->Stopped(), (std::vector<std::vector<std::string>>{{"reason", c.reason}}));
    EXPECT_TRUE(capture_->InOrder({"Stopping ......", "Stopped"}));
    EXPECT_EQ(capture_->Has("msg=IsSystemShutdown"), c.error);
  }
}

TEST_F(StartupTest, StopEndsAProviderProgramStillRunning) {
  // An earlier Stop in this process has ended the provider programs for good.
  apiserver::internal::ResetProviderChildrenForTest();
  // A provider program of its own process group that would never end.
  base::SpawnOptions options;
  options.path = "/bin/sleep";
  options.argv = {"sleep", "1000"};
  options.processGroup = true;
  auto child = base::Spawn(options);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(apiserver::internal::AddProviderChild(*child));
  NullService svc;
  auto p = Program();
  ASSERT_TRUE(p->Stop(svc));
  int status = child->Wait();
  apiserver::internal::RemoveProviderChild(*child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  apiserver::internal::ResetProviderChildrenForTest();
}

TEST_F(StartupTest, StopDoesNotWaitForASlowReport) {
  NullService svc;
  auto p = Program();
  p->run();
  fake_->holdStopReport = true;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread stopper([&] {
    (void)p->Stop(svc);
    std::lock_guard lock(mu);
    returned = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return returned; }));
  }
  EXPECT_EQ(fake_->Stopped().size(), 1u) << "the report is still under way";
  fake_->ReleaseStopReport();
  stopper.join();
}

// No thread to be had: Start fails with the reason (nothing runs), and Stop, without the
// thread of its report, still stops at once and says why no report went.
TEST_F(StartupTest, NoThreadToStartOrToReportTheStop) {
  NullService svc;
  auto p = Program();
  base::FailTaskStartsForTest(true);
  auto started = p->Start(svc);
  base::FailTaskStartsForTest(false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message().rfind("start the agent: cannot start a task: ", 0), 0u)
      << started.error().Message();
  EXPECT_FALSE(p->Started());

  p->run();
  base::FailTaskStartsForTest(true);
  auto stopped = p->Stop(svc);
  base::FailTaskStartsForTest(false);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(fake_->Stopped().empty());
  EXPECT_TRUE(
      capture_->InOrder({"Stopping ......", "Failed to report the agent's stop", "Stopped"}));
}

}  // namespace
}  // namespace morvex::startup
