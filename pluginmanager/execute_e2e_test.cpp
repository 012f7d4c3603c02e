// Runs the built vyq-plugin-manager's "--exec" from a temporary install tree against the fake
// management server (plug-in list, test-built packages, status reports, metrics): the agent's
// upgrade and restart calls, the choice between the installed copy and the server's, the
// reports after a run, the lock files between processes, and the names that may not become
// paths.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/test_support.h"
#include "pluginmanager/test_support_e2e.h"

namespace {

namespace fs = std::filesystem;
namespace vpm = morvex::vyqpluginmanager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;
using Outcome = morvex::testing_process::Outcome;

constexpr const char* kManager = PLUGIN_MANAGER_PATH;
constexpr const char* kListPath = "/tarsk/api/v1/plugin/list";
constexpr const char* kReportPath = "/tarsk/api/v1/plugin/report_status";
constexpr const char* kMetricsPath = "/tarsk/api/metrics";
constexpr const char* kName = "vyq-p";

using morvex::pluginmanager::testsupport::LocalArch;
using morvex::pluginmanager::testsupport::OtherArch;
using morvex::pluginmanager::testsupport::ReadFile;

// A package offered by the server.
struct Offer {
  std::string version;
  std::string type = "Persist";
  std::string arch = LocalArch();
  bool addSysTag = false;
  bool badMd5 = false;
  std::chrono::milliseconds trickle{0};  // the whole body this slow, about
};

// A status report as the server received it.
struct Report {
  std::string name, status, version, sysTagType;
  bool operator==(const Report&) const = default;
};
void PrintTo(const Report& r, std::ostream* os) {
  *os << "{" << r.name << " " << r.status << " " << r.version << " " << r.sysTagType << "}";
}

class ExecuteE2ETest : public morvex::pluginmanager::testsupport::InstallTree {
 protected:
  ExecuteE2ETest() : InstallTree(kManager) {}

  void SetUp() override {
    InstallTree::SetUp();
    server_.SetReply("POST", kReportPath, {200, "{}"});
    SetList();
  }

  std::future<Outcome> RunAsync(std::vector<std::string> args,
                                std::function<void(pid_t)> started = {}) const {
    return std::async(std::launch::async,
                      [this, args = std::move(args), started] { return Run(args, started); });
  }

  fs::path RunsLog() const { return root_ / "runs.log"; }

  // The entry point: appends "<version> <args> PLUGIN_DIR=... PRE_PLUGIN_DIR=..." to the
  // runs log and exits with exitCode ("--status" always 0).
  std::string Script(const std::string& version, int exitCode = 0) const {
    return "#!/bin/sh\necho \"" + version +
           " $* PLUGIN_DIR=$PLUGIN_DIR PRE_PLUGIN_DIR=$PRE_PLUGIN_DIR\" >> " + RunsLog().string() +
           "\n[ \"$1\" = --status ] && exit 0\nexit " + std::to_string(exitCode) + "\n";
  }
  static std::string Manifest(const std::string& version, const std::string& type, bool addSysTag) {
    return json{{"name", kName},         {"version", version}, {"pluginType", type},
                {"runPath", "bin/run"},  {"timeout", "30"},    {"osType", "linux"},
                {"addSysTag", addSysTag}}
        .dump();
  }

  // Serves offers as the server's plug-in list (in this order) and their packages.
  void SetList(const std::vector<Offer>& offers = {}) {
    json list = json::array();
    for (size_t i = 0; i < offers.size(); ++i) {
      const Offer& o = offers[i];
      const std::string path = "/pkg/" + std::to_string(i) + "/" + o.version + ".zip";
      const std::string bytes =
          vpm::testsupport::MakeZip({{"config.json", Manifest(o.version, o.type, o.addSysTag)},
                                     {"bin/run", Script(o.version), 0100600}});
      morvex::server::Reply reply(200, bytes);
      if (o.trickle.count() > 0) {
        reply.trickleBytes = bytes.size() / 20 + 1;
        reply.trickleInterval = o.trickle / 20;
      }
      server_.SetReply("GET", path, reply);
      list.push_back({{"pluginId", "id-" + o.version},
                      {"name", kName},
                      {"arch", o.arch},
                      {"osType", "linux"},
                      {"version", o.version},
                      {"url", server_.URL(path)},
                      {"md5", o.badMd5 ? std::string(32, '0') : morvex::util::ComputeStrMd5(bytes)},
                      {"timeout", "30"},
                      {"runPath", "bin/run"},
                      {"pluginType", o.type}});
    }
    server_.SetReply("POST", kListPath, {200, json{{"code", 200}, {"pluginList", list}}.dump()});
  }

  // Installs a version as an earlier install would have: its directory and its record.
  int64_t Install(const std::string& version, const std::string& type = "Persist",
                  const std::string& runPath = "bin/run") {
    const fs::path dir = PluginDir() / kName / version;
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "config.json") << Manifest(version, type, false);
    std::ofstream(dir / "bin" / "run") << Script(version);
    fs::permissions(dir / "bin" / "run", fs::perms::owner_all);
    vpm::PluginInfo p;
    p.PluginID = "id-" + version;
    p.Name = kName;
    p.Version = version;
    p.RunPath = runPath;
    p.Timeout = "30";
    p.OSType = "linux";
    p.Arch = LocalArch();
    p.SetPluginType(type);
    auto key = vpm::insertNewInstalledPlugin(p);
    EXPECT_TRUE(key) << key.error().Message();
    return key.value_or(-1);
  }

  std::vector<std::string> Runs() const {
    std::vector<std::string> lines;
    std::stringstream ss(ReadFile(RunsLog()));
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
  }
  std::string RunLine(const std::string& version, const std::string& args,
                      const std::string& pre = "") const {
    return version + " " + args + " PLUGIN_DIR=" + (PluginDir() / kName / version).string() +
           " PRE_PLUGIN_DIR=" + (pre.empty() ? "" : (PluginDir() / kName / pre).string());
  }

  std::vector<Report> Reports() const {
    std::vector<Report> out;
    for (const auto& r : server_.RequestsTo(kReportPath)) {
      const json request = json::parse(r.body);
      for (const auto& s : request.at("plugin")) {
        out.push_back({s.value("name", ""), s.value("status", ""), s.value("version", ""),
                       s.value("sysTagType", "")});
      }
    }
    return out;
  }
  // The keywords of the execution events, in the order sent.
  std::vector<std::map<std::string, std::string>> Events() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      json event = json::parse(r.body);
      if (event.value("eventId", "") != "agent.plugin.execute") continue;
      out.push_back(json::parse(event.at("keywords").get<std::string>()));
    }
    return out;
  }
  std::map<std::string, std::string> Event(const std::string& resource, const std::string& version,
                                           const std::string& type, int exitCode,
                                           const std::string& errorCode = "") const {
    return {{"pluginName", kName},
            {"pluginVersion", version},
            {"pluginType", type},
            {"resource", resource},
            {"exitCode", std::to_string(exitCode)},
            {"errorCode", errorCode},
            {"localArch", LocalArch()},
            {"localOsType", "linux"}};
  }
  size_t PackageDownloads() const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.method == "GET" && r.path.starts_with("/pkg/");
    return n;
  }
  std::vector<vpm::PluginInfo> Records() const {
    auto all = vpm::getAllInstalledPlugins();
    EXPECT_TRUE(all) << all.error().Message();
    return all.value_or(std::vector<vpm::PluginInfo>{});
  }

  // A lock file held by this test as another process would hold it.
  morvex::base::UniqueFd HoldLock(const std::string& fileName, int op) const {
    fs::create_directories(LockDir());
    morvex::base::UniqueFd fd(
        ::open((LockDir() / fileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0640));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::flock(fd.Get(), op | LOCK_NB), 0);
    return fd;
  }
};

// True once the process has path open (it is waiting on its lock).
bool WaitUntilOpen(pid_t pid, const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code rc;
      if (fs::read_symlink(e.path(), rc) == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(ExecuteE2ETest, UpgradeCallInstallsTheVersionRunsItAndReportsIt) {
  vpm::PluginInfo other;
  other.Name = "other";
  other.Version = "9";
  ASSERT_TRUE(vpm::insertNewInstalledPlugin(other));
  const int64_t key = Install("1.0");
  SetList({{.version = "1.0"}, {.version = "2.0"}});
  // The event must come after the plug-in lock's release: a removal could start then.
  std::atomic<int> lockedAtEvent{-1};
  server_.SetHandler("POST", kMetricsPath, [&](const morvex::server::RecordedRequest&) {
    morvex::base::UniqueFd fd(::open((LockDir() / "vyq-p.lock").c_str(), O_RDONLY | O_CLOEXEC));
    lockedAtEvent = fd && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    return morvex::server::Reply(200, "{}");
  });

  Outcome o = Run({"--exec", "-P", kName, "-n", "2.0", "-p", "--upgrade"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(Runs(),
              ElementsAre(RunLine("2.0", "--upgrade", "1.0"), RunLine("2.0", "--status", "1.0")));
  // The request names the version, not the arch.
  auto lists = server_.RequestsTo(kListPath);
  ASSERT_EQ(lists.size(), 1u);
  json request = json::parse(lists[0].body);
  EXPECT_EQ(request.value("pluginName", ""), kName);
  EXPECT_EQ(request.value("version", ""), "2.0");
  EXPECT_EQ(request.value("arch", "?"), "");
  // The record of the name is replaced under its key; the old directory stays.
  auto all = vpm::_findAllInstalledPlugins();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->keys.size(), 2u);
  EXPECT_EQ(all->keys[1], key);
  EXPECT_EQ(all->plugins[1].Version, "2.0");
  EXPECT_TRUE(fs::exists(PluginDir() / kName / "1.0" / "bin" / "run"));
  EXPECT_THAT(Reports(), ElementsAre(Report{kName, "PERSIST_RUNNING", "2.0", "remove"}));
  EXPECT_THAT(Events(), ElementsAre(Event("Online", "2.0", "Persist", 0)));
  EXPECT_EQ(lockedAtEvent, 0);
  EXPECT_EQ(PackageDownloads(), 1u);

  // Again: the installed copy equals the server's and runs; "--upgrade" still refreshes.
  Outcome again = Run({"--exec", "-P", kName, "-n", "2.0", "-p", "--upgrade"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(PackageDownloads(), 1u);
  EXPECT_EQ(Runs().size(), 4u);
  EXPECT_EQ(Runs()[2], RunLine("2.0", "--upgrade"));
  EXPECT_EQ(Reports().back(), (Report{kName, "PERSIST_RUNNING", "2.0", ""}));
  EXPECT_EQ(Events().back(), Event("LocalInstalled", "2.0", "Persist", 0));
}

TEST_F(ExecuteE2ETest, RestartCallRunsTheInstalledCopyWithoutTheServer) {
  Install("1.0");
  Install("1.1");  // the first record of the name is the one run
  Outcome o = Run({"-e", "--local", "-P", kName, "-p", "--start"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_THAT(Runs(), ElementsAre(RunLine("1.0", "--start"), RunLine("1.0", "--status")));
  EXPECT_THAT(server_.RequestsTo(kListPath), IsEmpty());
  EXPECT_THAT(Reports(), ElementsAre(Report{kName, "PERSIST_RUNNING", "1.0", ""}));
  EXPECT_THAT(Events(), ElementsAre(Event("LocalInstalled", "1.0", "Persist", 0)));

  // A command outside the refresh list reports nothing; the plug-in's status is the exit
  // status; the time-out option 0 lets it run without limit.
  fs::path run = PluginDir() / kName / "1.0" / "bin" / "run";
  std::ofstream(run) << Script("1.0", 3);
  Outcome status =
      Run({"-e", "-L", "-P", kName, "-n", "1.0", "-p", "--status,--x", "--timeout", "0"});
  EXPECT_EQ(status.status, 0) << status.out;  // "--status" exits 0
  Outcome custom = Run({"-e", "-L", "-P", kName, "--paramsV2", "go 'a b'"});
  EXPECT_EQ(custom.status, 3);
  EXPECT_EQ(custom.out, "");
  EXPECT_EQ(Runs().back(), RunLine("1.0", "go a b"));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Events().back(), Event("LocalInstalled", "1.0", "Persist", 3));
}

// Installed copy against the server's list: which one runs, or which failure.
TEST_F(ExecuteE2ETest, ChoiceBetweenTheInstalledCopyAndTheServer) {
  struct Case {
    const char* name{};
    std::vector<std::string> installed{};
    std::vector<Offer> offers{};
    bool serverDown = false;
    bool local = false;
    int status = 0;
    std::string ran{};  // the version that ran with "go", or empty
    std::string pre{};  // its PRE_PLUGIN_DIR version
    std::string out{};  // the start of the output
    std::string resource{};
    size_t downloads = 0;
    std::string package{};  // the path downloaded, when it matters
  };
  const std::string arm = OtherArch();
  const std::vector<Case> cases = {
      {.name = "installed newer than online",
       .installed = {"2.0"},
       .offers = {{.version = "1.5"}},
       .ran = "1.5",
       .pre = "2.0",
       .resource = "Online",
       .downloads = 1},
      {.name = "equal versions",
       .installed = {"1.0"},
       .offers = {{.version = "1.0"}},
       .ran = "1.0",
       .resource = "LocalInstalled"},
      {.name = "installed, nothing matching online",
       .installed = {"1.0"},
       .offers = {{.version = "3.0", .arch = arm}},
       .ran = "1.0",
       .resource = "LocalInstalled"},
      {.name = "server down",
       .installed = {"1.0"},
       .serverDown = true,
       .status = 243,
       .out = "ExecutePluginOnlineOrLocal GET_ONLINE_PACKAGE_INFO_ERR: Get plugin info from "
              "online err: "},
      {.name = "server down with --local",
       .installed = {"1.0"},
       .serverDown = true,
       .local = true,
       .ran = "1.0",
       .resource = "LocalInstalled"},
      {.name = "another arch only",
       .offers = {{.version = "1.0", .arch = arm}},
       .status = 234,
       .out = "ExecutePluginOnlineOrLocal PACKAGE_NOT_FOUND: Could not found local "
              "package[vyq-p] version[], found online package but it`s arch[" +
              arm + "] not match local_arch[" + LocalArch() + "] \n\n"},
      {.name = "ALL arch",
       .offers = {{.version = "1.0", .arch = "ALL"}},
       .ran = "1.0",
       .resource = "Online",
       .downloads = 1},
      {.name = "empty arch",
       .offers = {{.version = "1.0", .arch = ""}},
       .ran = "1.0",
       .resource = "Online",
       .downloads = 1},
      {.name = "highest matching version, first of equals",
       .offers = {{.version = "1.0"},
                  {.version = "4.0", .arch = arm},
                  {.version = "2.0"},
                  {.version = "2.0"}},
       .ran = "2.0",
       .resource = "Online",
       .downloads = 1,
       .package = "/pkg/2/2.0.zip"},
      {.name = "nothing anywhere",
       .status = 234,
       .out = "ExecutePluginOnlineOrLocal PACKAGE_NOT_FOUND: Could not found both local and "
              "online, package[vyq-p] version[]\n\n"},
      {.name = "nothing installed with --local",
       .offers = {{.version = "1.0"}},
       .local = true,
       .status = 234,
       .out = "ExecutePluginOnlineOrLocal PACKAGE_NOT_FOUND: Could not found local package "
              "[vyq-p]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(PluginDir());
    fs::remove(RunsLog());
    server_.ClearRequests();
    for (const auto& v : c.installed) Install(v);
    SetList(c.offers);
    if (c.serverDown) server_.SetReply("POST", kListPath, {500, "down"});
    std::vector<std::string> args = {"--exec", "-P", kName, "-p", "go"};
    if (c.local) args.push_back("--local");
    Outcome o = Run(args);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_THAT(o.out, StartsWith(c.out));
    std::vector<std::string> runs;
    if (!c.ran.empty()) runs.push_back(RunLine(c.ran, "go", c.pre));
    // A persistent plug-in fresh from the server is checked afterwards.
    if (c.resource == "Online") runs.push_back(RunLine(c.ran, "--status", c.pre));
    EXPECT_EQ(Runs(), runs);
    EXPECT_EQ(PackageDownloads(), c.downloads);
    if (!c.package.empty()) {
      EXPECT_EQ(server_.RequestsTo(c.package).size(), 1u);
    }
    if (c.local) {
      EXPECT_THAT(server_.RequestsTo(kListPath), IsEmpty());
    }
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("resource"), c.resource);
    EXPECT_EQ(events[0].at("exitCode"), std::to_string(c.status));
    if (c.status != 0) {
      EXPECT_NE(events[0].at("errorCode"), "");
    }
  }
}

TEST_F(ExecuteE2ETest, OncePluginsReportOnlyAFreshInstall) {
  SetList({{.version = "1.0", .type = "Once", .addSysTag = true}});
  Outcome o = Run({"--exec", "-P", kName, "-p", "--install"});
  ASSERT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(Runs(), ElementsAre(RunLine("1.0", "--install")));  // no "--status" check
  EXPECT_THAT(Reports(), ElementsAre(Report{kName, "ONCE_INSTALLED", "1.0", "add"}));
  EXPECT_THAT(Events(), ElementsAre(Event("Online", "1.0", "Once", 0)));
  // From the installed copy: nothing is reported.
  Outcome again = Run({"--exec", "-P", kName, "-p", "--install"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Events().back(), Event("LocalInstalled", "1.0", "Once", 0));
}

TEST_F(ExecuteE2ETest, TwoRunsOfAMissingVersionDownloadItOnce) {
  SetList({{.version = "1.0", .trickle = std::chrono::milliseconds(1000)}});
  auto first = RunAsync({"--exec", "-P", kName, "-n", "1.0", "-p", "a"});
  auto second = RunAsync({"--exec", "-P", kName, "-n", "1.0", "-p", "b"});
  Outcome one = first.get();
  Outcome two = second.get();
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(two.status, 0) << two.out;
  EXPECT_EQ(PackageDownloads(), 1u);
  EXPECT_THAT(Runs(), ::testing::IsSupersetOf({RunLine("1.0", "a"), RunLine("1.0", "b")}));
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(ExecuteE2ETest, AFailedInstallLeavesTheWaiterWithNotFound) {
  SetList({{.version = "1.0", .badMd5 = true, .trickle = std::chrono::milliseconds(1000)}});
  auto first = RunAsync({"--exec", "-P", kName, "-p", "a"});
  auto second = RunAsync({"--exec", "-P", kName, "-p", "b"});
  Outcome one = first.get();
  Outcome two = second.get();
  EXPECT_THAT((std::vector<int>{one.status, two.status}), UnorderedElementsAre(239, 234));
  const Outcome& waiter = one.status == 234 ? one : two;
  EXPECT_EQ(waiter.out,
            "ExecutePluginOnlineOrLocal PACKAGE_NOT_FOUND: Could not found local package "
            "[vyq-p]\n");
  EXPECT_EQ(PackageDownloads(), 1u);
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_THAT(Records(), IsEmpty());
}

TEST_F(ExecuteE2ETest, VersionLockHeldElsewhere) {
  SetList({{.version = "1.0"}});
  auto installer = HoldLock("vyq-p.v1.0.lock", LOCK_EX);

  // A fetch time-out of 1 s runs out.
  Outcome timedOut = Run({"--exec", "-P", kName, "-p", "a", "--fetchTimeout", "1"});
  EXPECT_EQ(timedOut.status, 232);
  EXPECT_EQ(timedOut.out,
            "ExecutePluginOnlineOrLocal LOCKING_ERR: Failed to execute plugin[vyq-p 1.0]: Failed "
            "to acquire plugin-version-wise shared lock: i/o timeout\n");
  EXPECT_EQ(Events().back(), Event("Online", "", "Once", 232, "LOCKING_ERR"));

  // Without a limit the run waits for the holder, then uses what it installed.
  std::atomic<pid_t> pid{0};
  auto waiting = RunAsync({"--exec", "-P", kName, "-p", "b", "--fetchTimeout", "0"},
                          [&](pid_t p) { pid = p; });
  while (pid == 0) std::this_thread::yield();
  ASSERT_TRUE(WaitUntilOpen(pid, LockDir() / "vyq-p.v1.0.lock"));
  Install("1.0");
  installer.Reset();
  Outcome o = waiting.get();
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(Runs(), ElementsAre(RunLine("1.0", "b"), RunLine("1.0", "--status")));
  EXPECT_EQ(PackageDownloads(), 0u);
  EXPECT_EQ(Events().back(), Event("Online", "1.0", "Persist", 0));
}

TEST_F(ExecuteE2ETest, PluginLockHeldByARemovalFailsAtOnce) {
  Install("1.0");
  auto removal = HoldLock("vyq-p.lock", LOCK_EX);
  Outcome o = Run({"-e", "--local", "-P", kName, "-p", "--start"});
  EXPECT_EQ(o.status, 232);
  EXPECT_THAT(o.out, StartsWith("ExecutePluginOnlineOrLocal "
                                "LOCKING_ERR.ResourceTemporarilyUnavailable: Failed to execute "
                                "plugin[vyq-p ]: Failed to acquire plugin-wise exclusive lock: "));
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_EQ(Events().back(),
            Event("", "1.0", "Persist", 232, "LOCKING_ERR.ResourceTemporarilyUnavailable"));
  // Runs share the lock.
  removal.Reset();
  auto run = HoldLock("vyq-p.lock", LOCK_SH);
  EXPECT_EQ(Run({"-e", "--local", "-P", kName, "-p", "go"}).status, 0);
}

// A daemon that "--start" leaves behind keeps no lock: a removal can go ahead.
TEST_F(ExecuteE2ETest, ADaemonLeftByTheRunHoldsNoLock) {
  Install("1.0");
  const fs::path pidFile = root_ / "daemon.pid";
  std::ofstream(PluginDir() / kName / "1.0" / "bin" / "run")
      << "#!/bin/sh\n[ \"$1\" = --start ] || exit 0\nsleep 60 </dev/null >/dev/null 2>&1 &\n"
      << "echo $! > " << pidFile.string() << "\n";
  Outcome o = Run({"-e", "--local", "-P", kName, "-p", "--start"});
  ASSERT_EQ(o.status, 0) << o.out;
  const pid_t daemon = std::stoi(ReadFile(pidFile));
  ASSERT_EQ(::kill(daemon, 0), 0);
  auto removal = HoldLock("vyq-p.lock", LOCK_EX);
  ::kill(daemon, SIGKILL);
}

TEST_F(ExecuteE2ETest, LockFilesThatCannotBeMadeArePermissionErrors) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  Install("1.0");
  // The database and the program's own log are writable for nobody, the cache is not.
  for (const fs::path& p : {PluginDir(), PluginDir() / "installed_plugins.db", version_}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  }
  fs::create_directories(root_ / "cache");
  std::vector<std::string> args = {"--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups",
                                   Program(),
                                   "-e",
                                   "--local",
                                   "-P",
                                   kName,
                                   "-p",
                                   "go"};
  Outcome o = morvex::testing_process::RunProgram("/usr/bin/setpriv", args, Env());
  EXPECT_EQ(o.status, 232) << o.out << o.err;
  EXPECT_THAT(o.out, StartsWith("ExecutePluginOnlineOrLocal LOCKING_ERR.PermissionDenied: "
                                "Failed to execute plugin[vyq-p ]: Failed to open or create "
                                "plugin-wise lock file: "));
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_FALSE(fs::exists(LockDir()));
}

// Names and versions that would lead out of their directories touch no file.
TEST_F(ExecuteE2ETest, NamesThatAreNotOnePathComponent) {
  for (const std::string name : {"../vyq-p", "..", "a/b", ""}) {
    Outcome o = Run({"--exec", "-P", name, "-p", "go"});
    EXPECT_EQ(o.status, 234) << name;
    EXPECT_THAT(o.out, StartsWith("ExecutePluginOnlineOrLocal PACKAGE_NOT_FOUND: ")) << name;
  }
  EXPECT_THAT(server_.RequestsTo(kListPath), IsEmpty());
  EXPECT_FALSE(fs::exists(LockDir()));

  // A server entry whose version is no directory name: 238 before any lock.
  SetList({{.version = ".."}});
  Outcome bad = Run({"--exec", "-P", kName, "-p", "go"});
  EXPECT_EQ(bad.status, 238);
  EXPECT_THAT(bad.out, StartsWith("ExecutePluginOnlineOrLocal PLUGIN_FORMAT_ERR: Plugin "
                                  "name[vyq-p] or version[..] of the server"));
  EXPECT_FALSE(fs::exists(LockDir()));
  EXPECT_EQ(PackageDownloads(), 0u);

  // An installed record whose entry point leaves its version directory.
  Install("1.0", "Persist", "../../../../bin/sh");
  Outcome escaping = Run({"--exec", "--local", "-P", kName, "-p", "-c,exit 0"});
  EXPECT_EQ(escaping.status, 238);
  EXPECT_THAT(escaping.out, HasSubstr("is outside the plugin directory"));
}

// A parameter text that cannot be split fails every way of running before anything is
// looked up, installed, run or reported; the execution event still goes.
TEST_F(ExecuteE2ETest, AParameterTextThatCannotBeSplitRunsAndInstallsNothing) {
  const std::string package = (root_ / "package.zip").string();
  std::ofstream(package, std::ios::binary) << vpm::testsupport::MakeZip(
      {{"config.json", Manifest("3.0", "Persist", false)}, {"bin/run", Script("3.0"), 0100700}});
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before the parameters
    const char* function;
    const char* resource;
  };
  const std::vector<Case> cases = {
      {"online", {"-e", "-P", kName}, "ExecutePluginOnlineOrLocal", ""},
      {"file", {"-e", "-F", package}, "ExecutePluginFromFile", "LocalFile"},
      {"local", {"-e", "-L", "-P", kName}, "ExecutePluginOnlineOrLocal", ""},
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> texts = {
      {{"--paramsV2", "--uninstall 'oops"}, "unterminated single-quoted text"},
      {{"-p", "--start,a\\"}, "unterminated backslash escape"},
  };
  Install("1.0");
  SetList({{.version = "2.0"}});
  const auto records = Records();
  for (const auto& c : cases) {
    for (const auto& [params, why] : texts) {
      SCOPED_TRACE(std::string(c.name) + " " + params[1]);
      server_.ClearRequests();
      std::vector<std::string> args = c.args;
      args.insert(args.end(), params.begin(), params.end());
      Outcome o = Run(args);
      EXPECT_EQ(o.status, 246);
      EXPECT_EQ(o.out, std::string(c.function) +
                           " EXECUTE_FAILED_ERR: Invalid params, err: " + why + "\n");
      EXPECT_THAT(Runs(), IsEmpty());
      EXPECT_THAT(Reports(), IsEmpty());
      EXPECT_THAT(server_.RequestsTo(kListPath), IsEmpty());
      EXPECT_EQ(PackageDownloads(), 0u);
      EXPECT_EQ(Records().size(), records.size());
      EXPECT_FALSE(fs::exists(PluginDir() / kName / "2.0"));
      EXPECT_FALSE(fs::exists(PluginDir() / kName / "3.0"));
      EXPECT_FALSE(fs::exists(LockDir()));
      auto events = Events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].at("exitCode"), "246");
      EXPECT_EQ(events[0].at("errorCode"), "EXECUTE_FAILED_ERR");
      EXPECT_EQ(events[0].at("resource"), c.resource);
    }
  }
}

}  // namespace
