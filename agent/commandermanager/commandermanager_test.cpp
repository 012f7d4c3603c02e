// The commander manager against the fake commander program, installed in a temporary tree
// (and offered by the fake management server), with the agent's real PellonAgent service on
// a central socket in a TMPDIR of the test's own.
#include "agent/commandermanager/commandermanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/commandermanager/processutil/processutil.h"
#include "agent/pluginmanager/checktimer.h"
#include "base/spawn.h"
#include "common/vyqpluginmanager/test_support.h"
#include "interprocess/commander/commander_error.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/server/server.h"
#include "testing/fakecommander/fakecommander.h"

namespace morvex::commandermanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using vyqpluginmanager::CommanderInfo;
using vyqpluginmanager::kPluginTypeCommander;
using vyqpluginmanager::PluginInfo;

constexpr char kName[] = "VYQ-Test";
constexpr char kRunPath[] = "bin/fake_commander";

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

CommanderInfo Descriptor(std::string pidFile = "c.pid", std::string type = "unix",
                         std::string file = "c.sock") {
  return CommanderInfo{std::move(pidFile), std::move(type), std::move(file), "v1"};
}

std::string CodeOf(const base::Error& err) {
  const auto* c = err.As<commander::CommanderError>();
  return c ? c->code + "." + c->subCode : "";
}

std::string MessageOf(const base::Error& err) {
  const auto* c = err.As<commander::CommanderError>();
  return c ? c->message : err.Message();
}

class CommanderManagerTest : public vyqpluginmanager::testsupport::ServerInstallation {
 protected:
  void SetUp() override {
    ServerInstallation::SetUp();
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    tmp_ = root_ + "/tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    events_ = root_ + "/events";
    auto central = messagebus::buses::GetCentralEndpoint(true);
    auto served = messagebus::server::ListenAndServe(
        log::GetLogger(), central.GetProtocol(), central.GetPath(), nullptr,
        {commander::server::RegisterPellonAgentServer});
    ASSERT_TRUE(served) << served.error().Message();
    central_ = *served;
    server_.SetReply("POST", "/tarsk/api/v1/plugin/list", server::Reply(503, "down"));
  }

  void TearDown() override {
    // Every fake this test started ends; the watchers reap them.
    for (pid_t pid : StartedPids()) {
      if (pid > 1 && processutil::_pidAlive(pid)) ::kill(pid, SIGKILL);
    }
    children_.clear();
    for (pid_t pid : StartedPids()) {
      EXPECT_TRUE(WaitUntil([&] { return !processutil::_pidAlive(pid); })) << pid;
    }
    central_.reset();
    commander::server::SetCommanderLookup(nullptr);
    pluginmanager::SetUpdateHandler(nullptr);
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ServerInstallation::TearDown();
  }

  std::string VersionDir(const std::string& version) const {
    return PluginDir() + "/" + kName + "/" + version;
  }
  std::string CmdPath(const std::string& version) const {
    return VersionDir(version) + "/" + kRunPath;
  }

  fakecommander::Settings FakeSettings(const std::string& mode, int seconds = 0) const {
    return {kName, mode, seconds, events_};
  }

  // The fake copied into the tree as that version and recorded as an installed commander.
  void InstallFake(const std::string& version, const std::string& mode = "normal",
                   CommanderInfo info = Descriptor(), int seconds = 0) {
    const std::string bin = VersionDir(version) + "/bin";
    fs::create_directories(bin);
    fs::copy_file(FAKE_COMMANDER_PATH, CmdPath(version), fs::copy_options::overwrite_existing);
    fs::permissions(CmdPath(version), fs::perms(0755));
    fakecommander::WriteSettings(bin, FakeSettings(mode, seconds));
    PluginInfo p = Plugin(kName, version, kPluginTypeCommander);
    p.RunPath = kRunPath;
    p.OSType = "linux";
    p.CommanderInfo = std::move(info);
    ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));
  }

  // The server offers the fake as a commander package of that version.
  void OfferFake(const std::string& version, const std::string& mode = "normal") {
    std::ifstream in(FAKE_COMMANDER_PATH, std::ios::binary);
    std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string config = fmt::format(
        R"({{"name": "{}", "version": "{}", "pluginType": "Commander", "runPath": "{}",)"
        R"( "timeout": "45", "heartbeatInterval": 0, "addSysTag": false}})",
        kName, version, kRunPath);
    std::string bytes = testing_zip::MakeZip({
        {"config.json", config},
        {"qorv-commander.json",
         R"({"pidFile": "c.pid", "endpointType": "unix", "endpointFile": "c.sock", "apiVersion": "v1"})"},
        {kRunPath, binary, 0100755},
        {std::string("bin/") + fakecommander::kSettingsFile,
         fakecommander::SettingsText(FakeSettings(mode))},
    });
    PluginInfo p =
        Offer("/pkg/commander-" + version + ".zip", bytes, kPluginTypeCommander, version);
    server_.SetReply(
        "POST", "/tarsk/api/v1/plugin/list",
        server::Reply(
            200,
            fmt::format(R"({{"code": 200, "pluginList": [{{"pluginId": "{}",)"
                        R"( "name": "{}", "version": "{}", "url": "{}", "md5": "{}",)"
                        R"( "osType": "linux", "arch": "x64", "timeout": "45", "runPath": "{}",)"
                        R"( "pluginType": "Commander"}}]}})",
                        p.PluginID, kName, version, p.Url, p.Md5, kRunPath)));
  }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::ifstream in(events_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t CountEvents(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : Events()) n += e.starts_with(prefix);
    return n;
  }
  std::vector<pid_t> StartedPids() const {
    std::vector<pid_t> pids;
    for (const auto& e : Events()) {
      if (e.starts_with("started ")) pids.push_back(std::atoi(e.c_str() + 8));
    }
    return pids;
  }
  std::string PidFile() const { return tmp_ + "/c.pid"; }
  std::string Sock() const { return tmp_ + "/c.sock"; }

  // Runs the installed fake the way an earlier agent did, without a token.
  base::Process RunFake(const std::string& version) {
    base::SpawnOptions o;
    o.path = CmdPath(version);
    o.argv = {CmdPath(version), "run-server", "--pidfile",
              PidFile(),        "--endpoint", "unix://" + Sock()};
    o.processGroup = true;
    auto p = base::Spawn(o);
    EXPECT_TRUE(p) << p.error().Message();
    children_.push_back(*p);
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(PidFile()); }));
    return *p;
  }

  std::optional<std::string> oldTmp_;
  std::string tmp_;
  std::string events_;
  std::shared_ptr<messagebus::server::Server> central_;
  std::vector<base::Process> children_;
};

TEST_F(CommanderManagerTest, Paths) {
  struct Case {
    std::string tmpdir;
    CommanderInfo info;
    std::string runPath = kRunPath;
    std::string name = kName;
    std::string pidFile;   // empty: refused
    std::string endpoint;  // as the commander is told
  };
  std::vector<Case> cases = {
      {"", Descriptor(), kRunPath, kName, "/tmp/c.pid", "unix:///tmp/c.sock"},
      {"/t", Descriptor("/abs/c.pid", "unix", "/abs/c.sock"), kRunPath, kName, "/t/abs/c.pid",
       "unix:///t/abs/c.sock"},
      {"/t", Descriptor("../x"), kRunPath, kName, "", ""},
      {"/t", Descriptor("c.pid", "unix", "../../x.sock"), kRunPath, kName, "", ""},
      {"/t", Descriptor("a/../c.pid", "npipe", "\\\\.\\pipe\\../c"), kRunPath, kName, "/t/c.pid",
       "npipe://\\\\.\\pipe\\../c"},
      {"/t", Descriptor(), "../../../x", kName, "", ""},
      {"/t", Descriptor(), kRunPath, "..", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir + " " + c.info.PidFile + " " + c.info.EndpointFile + " " + c.runPath);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    PluginInfo p = Plugin(c.name, "1.0", kPluginTypeCommander);
    p.RunPath = c.runPath;
    p.CommanderInfo = c.info;
    auto config = NewCommanderConfig(p, "/P/plugin", TempDir());
    if (c.pidFile.empty()) {
      EXPECT_FALSE(config);
      continue;
    }
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->PidFile, c.pidFile);
    EXPECT_EQ(config->Endpoint.String(), c.endpoint);
    EXPECT_EQ(config->CmdPath, "/P/plugin/VYQ-Test/1.0/bin/fake_commander");
  }
  ::setenv("TMPDIR", tmp_.c_str(), 1);
}

TEST_F(CommanderManagerTest, LoadingSkipsWhatCannotRun) {
  InitCommanderManager("");
  EXPECT_THAT(writer_->Text(), HasSubstr("no commander found"));
  auto none = loadCommanderFromLocal(kName);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "not found");

  InstallFake("1.0", "normal", Descriptor("../escape.pid"));
  PluginInfo missing = Plugin("VYQ-Missing", "1.0", kPluginTypeCommander);
  missing.RunPath = "run";
  missing.CommanderInfo = Descriptor();
  ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(missing));
  writer_->Clear();
  InitCommanderManager("");
  EXPECT_THAT(writer_->Text(), HasSubstr("commander not loaded"));
  EXPECT_THAT(writer_->Text(), HasSubstr("Commander VYQ-Missing found in local but the cmdPath[" +
                                         PluginDir() + "/VYQ-Missing/1.0/run] not exist"));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("commander loaded")));
  EXPECT_FALSE(markUpdate(kName, "2.0"));

  InstallFake("1.1");
  writer_->Clear();
  InitCommanderManager(kName);
  EXPECT_THAT(writer_->Text(), HasSubstr("commander loaded"));
  auto got = getCommander(kName);
  ASSERT_TRUE(got.commander);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.commander->Version(), "1.1");
  EXPECT_EQ(got.commander->CmdPath(), CmdPath("1.1"));
  EXPECT_FALSE(got.commander->IsRunning());  // never started
  auto client = got.commander->Client();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "StartCommanderFailed.ClientNotCreated: client is nil");
}

TEST_F(CommanderManagerTest, Starts) {
  struct Case {
    std::string mode;
    std::string error;  // empty: started
  };
  std::vector<Case> cases = {
      {"normal", ""},
      {"v2", ""},  // told of the mismatch, yet registered
      {"never-registers", "timeout while commander start"},
      {"exits-before-registering", "process exited before handshake finishe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(PluginDir() + "/" + kName);
    fs::remove(DbPath());
    fs::remove(PidFile());
    InstallFake("1.0", c.mode);
    InitCommanderManager("");
    writer_->Clear();
    const size_t before = StartedPids().size();
    auto begun = std::chrono::steady_clock::now();
    auto got = getCommanderRunning(kName);
    ASSERT_TRUE(got.commander);
    const pid_t pid = StartedPids().back();
    if (c.error.empty()) {
      ASSERT_EQ(StartedPids().size(), before + 1);
      ASSERT_FALSE(got.error) << got.error->Message();
      EXPECT_TRUE(got.commander->IsRunning());
      EXPECT_TRUE(got.commander->Client());
      EXPECT_THAT(writer_->Text(), HasSubstr("Process started!"));
      EXPECT_THAT(writer_->Text(), HasSubstr("commander-pid=" + std::to_string(pid)));
      // Started as the commander protocol says, its token in its environment only.
      EXPECT_THAT(Events(),
                  ::testing::Contains(HasSubstr(fmt::format(
                      " run-server --pidfile {} --endpoint unix://{}", PidFile(), Sock()))));
      // Its answer reaches it after the start has seen the handshake done.
      EXPECT_TRUE(WaitUntil([&] { return CountEvents("registered ") == before + 1; }));
      // A running commander is handed out as it is.
      auto again = getCommanderRunning(kName);
      EXPECT_EQ(again.commander, got.commander);
      EXPECT_EQ(StartedPids().size(), before + 1);
      ::kill(pid, SIGKILL);
    } else {
      ASSERT_TRUE(got.error);
      // The failed start of the loaded commander is tried once more after loading it anew.
      ASSERT_EQ(StartedPids().size(), before + 2);
      EXPECT_THAT(writer_->Text(), HasSubstr("start commander failed: "));
      EXPECT_EQ(CodeOf(*got.error), "StartCommanderFailed.StartProcessFailed");
      EXPECT_EQ(MessageOf(*got.error), c.error);
      EXPECT_FALSE(got.commander->IsRunning());
      // Killed at the time-out, and reaped.
      EXPECT_TRUE(WaitUntil([&] { return !processutil::_pidAlive(pid); }));
    }
    if (c.mode == "never-registers") {
      EXPECT_GE(std::chrono::steady_clock::now() - begun, 10s);
    }
    EXPECT_TRUE(WaitUntil([&] { return !processutil::_pidAlive(pid); }));
    // The tokens never reach a log line.
    for (const auto& e : Events()) {
      if (e.starts_with("token ")) {
        EXPECT_THAT(writer_->Text(), Not(HasSubstr(e.substr(6))));
      }
    }
  }
}

TEST_F(CommanderManagerTest, PidFile) {
  InstallFake("1.0");
  InitCommanderManager("");

  // A live fake from an earlier start: attached, no second process.
  base::Process earlier = RunFake("1.0");
  ASSERT_TRUE(WaitUntil([&] { return CountEvents("serving") == 1; }));
  auto got = getCommanderRunning(kName);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_THAT(writer_->Text(), HasSubstr("Attached to existed process!"));
  EXPECT_EQ(StartedPids().size(), 1u);
  EXPECT_EQ(CountEvents("handshake"), 1u);
  EXPECT_TRUE(got.commander->IsRunning());
  // Its end is noticed by the pid poller.
  auto exits = std::make_shared<std::atomic<int>>(0);
  got.commander->RegisterExitHandler("count", [exits] { ++*exits; });
  (void)earlier.Signal(SIGKILL);
  earlier.Wait();
  ASSERT_TRUE(WaitUntil([&] { return *exits == 1; }));
  EXPECT_FALSE(got.commander->IsRunning());
  got.commander->DeRegisterExitHandler("count");
}

TEST_F(CommanderManagerTest, PidFileOfAStoppedServer) {
  InstallFake("1.0", "serves-after-sigusr1");
  InitCommanderManager("");
  RunFake("1.0");
  auto got = getCommanderRunning(kName);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(CountEvents("restart"), 1u);
  EXPECT_EQ(StartedPids().size(), 1u);
  EXPECT_THAT(writer_->Text(), HasSubstr("Connect failed, try to restart commander grpc server"));
  EXPECT_THAT(writer_->Text(), HasSubstr("Attached to existed process!"));
}

TEST_F(CommanderManagerTest, PidFileNamingAnotherProgram) {
  InstallFake("1.0");
  InitCommanderManager("");
  base::SpawnOptions o;
  o.path = "/bin/sleep";
  o.argv = {"sleep", "60"};
  auto sleeper = base::Spawn(o);
  ASSERT_TRUE(sleeper);
  children_.push_back(*sleeper);
  std::ofstream(PidFile()) << sleeper->Pid() << "\n";

  auto got = getCommanderRunning(kName);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_THAT(writer_->Text(), HasSubstr("Process started!"));
  EXPECT_FALSE(sleeper->TryWait());  // not signalled
  EXPECT_EQ(StartedPids().size(), 1u);
}

TEST_F(CommanderManagerTest, MarkUpdate) {
  InstallFake("1.0");
  InitCommanderManager("");
  struct Case {
    std::string name;
    std::string version;
    bool taken;
    std::string log;
  };
  std::vector<Case> cases = {
      {"VYQ-Other", "2.0", false, ""},
      {kName, "1.0", true, "commander[VYQ-Test] version is already 1.0, no need to update"},
      {kName, "2.0", true, "mark commander[VYQ-Test] need to update from 1.0 to 2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    writer_->Clear();
    // Through the handler the plug-in update check calls.
    auto handler = pluginmanager::getUpdateHandler();
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler(c.name, c.version), c.taken);
    if (!c.log.empty()) {
      EXPECT_THAT(writer_->Text(), HasSubstr(c.log));
    }
  }
}

TEST_F(CommanderManagerTest, GettingARunningCommander) {
  InitCommanderManager("");
  // No record, and the install fails.
  auto none = getCommanderRunning(kName);
  EXPECT_FALSE(none.commander);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(CodeOf(*none.error), "CommanderNotFound.LoadCommanderFailed");
  EXPECT_THAT(MessageOf(*none.error), ::testing::StartsWith("load VYQ-Test from local, not found. "
                                                            "install VYQ-Test from online, "));
  auto loaded = getCommander(kName);
  ASSERT_TRUE(loaded.error);
  EXPECT_THAT(MessageOf(*loaded.error), HasSubstr(". VYQ-Test not found"));

  // Installed from the server when unknown, then started.
  OfferFake("1.0");
  auto fetched = getCommanderRunning(kName);
  ASSERT_FALSE(fetched.error) << fetched.error->Message() << writer_->Text();
  EXPECT_EQ(fetched.commander->Version(), "1.0");
  EXPECT_THAT(writer_->Text(), HasSubstr("commander installed from online"));

  // A pending update is installed before the next start.
  ASSERT_TRUE(markUpdate(kName, "2.0"));
  OfferFake("2.0");
  ::kill(StartedPids().back(), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !fetched.commander->IsRunning(); }));
  auto updated = getCommanderRunning(kName);
  ASSERT_FALSE(updated.error) << updated.error->Message();
  EXPECT_EQ(updated.commander->Version(), "2.0");
  EXPECT_EQ(StartedPids().size(), 2u);
  EXPECT_THAT(writer_->Text(), HasSubstr("try to update commander[VYQ-Test] to version[2.0]"));

  // A failed pending install still starts the installed one.
  ASSERT_TRUE(markUpdate(kName, "3.0"));
  ::kill(StartedPids().back(), SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !updated.commander->IsRunning(); }));
  writer_->Clear();
  auto kept = getCommanderRunning(kName);
  ASSERT_FALSE(kept.error) << kept.error->Message();
  EXPECT_EQ(kept.commander->Version(), "2.0");
  EXPECT_THAT(writer_->Text(), HasSubstr("query commander from online failed"));
  EXPECT_EQ(StartedPids().size(), 3u);
}

TEST_F(CommanderManagerTest, ExitWhileServing) {
  InstallFake("1.0", "exits-after", Descriptor(), 2);
  InitCommanderManager("");
  auto got = getCommanderRunning(kName);
  ASSERT_FALSE(got.error) << got.error->Message();
  // The restart below stays up however slowly it starts.
  fakecommander::WriteSettings(VersionDir("1.0") + "/bin", FakeSettings("normal", 0));
  // The handlers may run after the test body: the counters are theirs too.
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  got.commander->RegisterExitHandler("first", [first] { ++*first; });
  got.commander->RegisterExitHandler("second", [second] { ++*second; });
  ASSERT_TRUE(WaitUntil([&] { return *first == 1 && *second == 1; }));
  EXPECT_FALSE(got.commander->IsRunning());
  EXPECT_THAT(writer_->Text(), HasSubstr("call function first when commander exit"));
  EXPECT_THAT(writer_->Text(), HasSubstr("commander-pid=nil"));

  auto again = getCommanderRunning(kName);
  ASSERT_FALSE(again.error) << again.error->Message();
  EXPECT_EQ(again.commander, got.commander);
  EXPECT_EQ(StartedPids().size(), 2u);
  EXPECT_EQ(*first, 1);
}

TEST_F(CommanderManagerTest, HandShakeDoneWithNothingPendingLogsNothing) {
  InstallFake("1.0");
  InitCommanderManager("");
  auto got = getCommander(kName);
  ASSERT_TRUE(got.commander);
  writer_->Clear();
  got.commander->HandShakeDone("");
  got.commander->HandShakeDone("some-token");
  EXPECT_EQ(writer_->Text(), "");
  auto lookup = getCommanderWhenHandshake(kName, "some-token");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Message(), "commander's handshake not found");
}

TEST_F(CommanderManagerTest, ALongOutputLineIsLoggedCut) {
  InstallFake("1.0", "long-line");
  InitCommanderManager("");
  auto got = getCommanderRunning(kName);
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_TRUE(got.commander->IsRunning());
  ASSERT_TRUE(WaitUntil([&] { return writer_->Text().find("starting") != std::string::npos; }));
  const std::string text = writer_->Text();
  EXPECT_THAT(text, HasSubstr(std::string(64 * 1024, 'x')));
  EXPECT_THAT(text, Not(HasSubstr(std::string(64 * 1024 + 1, 'x'))));
  EXPECT_THAT(text, HasSubstr("from=stdout"));
}

}  // namespace
}  // namespace morvex::commandermanager
