// Runs the built vyq-plugin-manager from a temporary install tree for the status scan (read
// as the agent reads it), the list tables, the removal and the verification of packages,
// with the fake management server as the server and packages built here.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/spawn.h"
#include "common/pathutil/pathutil.h"
#include "common/util/strictjson/strictjson.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "common/vyqpluginmanager/plugin_status.h"
#include "common/vyqpluginmanager/test_support.h"
#include "pluginmanager/test_support_e2e.h"

namespace morvex::pluginmanager {
namespace {

namespace fs = std::filesystem;
namespace vpm = vyqpluginmanager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_process::Outcome;
using testsupport::ReadFile;
using vpm::testsupport::MakeZip;
using vpm::testsupport::ZipEntry;

constexpr const char* kManager = PLUGIN_MANAGER_PATH;

void WriteFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

class InventoryE2ETest : public testsupport::InstallTree {
 protected:
  InventoryE2ETest() : InstallTree(kManager) {}

  void SetUp() override {
    InstallTree::SetUp();
    plugins_ = PluginDir();
    fs::create_directories(plugins_);
    server_.SetReply("POST", "/tarsk/api/v1/plugin/report_status", {200, "{}"});
  }

  // Installs a record and, when script is not empty, its entry point "run.sh".
  vpm::PluginInfo Install(const std::string& name, const std::string& version,
                          std::string_view type, const std::string& script = "",
                          const std::string& timeout = "10", bool removed = false) {
    vpm::PluginInfo p;
    p.Name = name;
    p.Version = version;
    p.SetPluginType(type);
    p.RunPath = "run.sh";
    p.Timeout = timeout;
    p.IsRemoved = removed;
    p.OSType = "linux";
    p.Arch = "x64";
    p.Publisher = "tester";
    if (!script.empty()) {
      WriteFile(plugins_ / name / version / "run.sh", "#!/bin/sh\n" + script, fs::perms(0755));
    }
    auto key = vpm::insertNewInstalledPlugin(p);
    EXPECT_TRUE(key) << key.error().Message();
    return p;
  }

  std::vector<std::string> RequestPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : server_.Requests()) {
      if (r.path != "/tarsk/api/metrics") paths.push_back(r.method + " " + r.path);
    }
    return paths;
  }

  fs::path plugins_;
};

// --- the status scan ---

std::vector<vpm::PluginStatus> ParseAsTheAgentDoes(const Outcome& o) {
  std::vector<vpm::PluginStatus> list;
  auto parsed = strictjson::Unmarshal(o.out + o.err, list);
  EXPECT_TRUE(parsed) << parsed.error().Message() << "\n" << o.out << o.err;
  return list;
}

std::vector<std::string> StatusTexts(const std::vector<vpm::PluginStatus>& list) {
  std::vector<std::string> texts;
  for (const auto& s : list) texts.push_back(s.Name + " " + s.Version + " " + s.Status);
  return texts;
}

TEST_F(InventoryE2ETest, StatusOfAnEmptyDatabaseIsAnEmptyArrayAndAnEmptyLine) {
  Outcome o = Run({"--status"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[]\n\n");
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(ParseAsTheAgentDoes(o), IsEmpty());
  EXPECT_THAT(RequestPaths(), IsEmpty());
}

TEST_F(InventoryE2ETest, StatusRunsEachPersistentPluginInRecordOrderOneAfterAnother) {
  const std::string order = (root_ / "order.log").string();
  // Each run notes its start and end, and what it was given, with a pause between.
  auto script = [&](const std::string& name, const std::string& exit) {
    return fmt::format(
        "echo \"start {0} $# $1 $PLUGIN_DIR ${{PRE_PLUGIN_DIR-unset}}\" >> {1}\n"
        "echo noise; echo noise >&2\nsleep 0.2\necho \"end {0}\" >> {1}\n{2}\n",
        name, order, exit);
  };
  Install("running", "1.0", vpm::kPluginTypePersist, script("running", "exit 0"));
  Install("once", "1.0", vpm::kPluginTypeOnce, script("once", "exit 0"));
  Install("failing", "2.0", vpm::kPluginTypePersist, script("failing", "exit 3"));
  Install("slow", "3.0", vpm::kPluginTypePersist,
          fmt::format("echo \"start slow\" >> {}\nexec sleep 30\n", order), "1");
  Install("removed", "4.0", vpm::kPluginTypePersist, script("removed", "exit 0"), "10", true);
  Install("no-entry", "5.0", vpm::kPluginTypePersist);
  // A record whose name is no single path component is never run.
  WriteFile(root_ / "6.0" / "run.sh", fmt::format("#!/bin/sh\necho escaped >> {}\n", order),
            fs::perms(0755));
  Install("..", "6.0", vpm::kPluginTypePersist);
  Install("second", "1.1", vpm::kPluginTypePersist, script("second", "exit 0"));

  Outcome o = Run({"--status"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(o.out, ::testing::EndsWith("]\n\n"));
  EXPECT_THAT(
      StatusTexts(ParseAsTheAgentDoes(o)),
      ElementsAre("running 1.0 PERSIST_RUNNING", "failing 2.0 PERSIST_FAIL",
                  "slow 3.0 PERSIST_FAIL", "removed 4.0 REMOVED", "no-entry 5.0 PERSIST_FAIL",
                  ".. 6.0 PERSIST_FAIL", "second 1.1 PERSIST_RUNNING"));
  EXPECT_THAT(o.out, Not(HasSubstr("sysTagType")));
  const std::string dir = plugins_.string();
  EXPECT_THAT(Lines(ReadFile(order)),
              ElementsAre("start running 1 --status " + dir + "/running/1.0 unset", "end running",
                          "start failing 1 --status " + dir + "/failing/2.0 unset", "end failing",
                          "start slow", "start second 1 --status " + dir + "/second/1.1 unset",
                          "end second"));
  EXPECT_THAT(LogText(), HasSubstr("level=warning msg=\"ShowPluginStatus: executePlugin err, "
                                   "pluginName[slow] pluginVersion[3.0]\""));
  // Nothing is sent to the server.
  EXPECT_THAT(RequestPaths(), IsEmpty());
}

TEST_F(InventoryE2ETest, StatusOutputStaysCleanWhenTheLogDirectoryCannotBeUsed) {
  WriteFile(version_ / "log", "a file where the log directory belongs");
  Install("running", "1.0", vpm::kPluginTypePersist, "exit 0\n");
  Install("slow", "2.0", vpm::kPluginTypePersist, "exec sleep 30\n", "1");
  Outcome o = Run({"--status"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(StatusTexts(ParseAsTheAgentDoes(o)),
              ElementsAre("running 1.0 PERSIST_RUNNING", "slow 2.0 PERSIST_FAIL"));
}

TEST_F(InventoryE2ETest, StatusOfAnUnreadableDatabaseIs241) {
  WriteFile(plugins_ / "installed_plugins.db", "this is not a database");
  Outcome o = Run({"--status"});
  EXPECT_EQ(o.status, 241);
  EXPECT_THAT(o.out, StartsWith("ShowPluginStatus LOAD_INSTALLEDPLUGINS_ERR: Load "
                                "installed_plugins err: "));
}

// --- the list ---

TEST_F(InventoryE2ETest, LocalListTables) {
  Outcome empty = Run({"--list", "--local"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "Name  Version  Publisher  OsType  Arch  PluginType  \n\n");

  Install("agent-a", "1.0.0", vpm::kPluginTypePersist);
  vpm::PluginInfo wide = Install("\xE6\x8F\x92\xE4\xBB\xB6", "2.10", vpm::kPluginTypeOnce);
  Install("gone", "9.9.9.9.9.9.9", vpm::kPluginTypePersist, "", "10", true);
  vpm::PluginInfo commander;
  commander.Name = "cmdr";
  commander.Version = "3";
  commander.Publisher = "another publisher";
  commander.OSType = "both";
  commander.Arch = "all";
  commander.SetPluginType(vpm::kPluginTypeCommander);
  ASSERT_TRUE(vpm::insertNewInstalledPlugin(commander));

  // The two-character name is padded as two characters, not six bytes; the removed record
  // with the longest version is left out.
  Outcome all = Run({"--list", "--local"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(
      all.out,
      "Name     Version  Publisher          OsType  Arch  PluginType  \n"
      "agent-a  1.0.0    tester             linux   x64   Persist     \n"
      "\xE6\x8F\x92\xE4\xBB\xB6       2.10     tester             linux   x64   Once        \n"
      "cmdr     3        another publisher  both    all   Commander   \n"
      "\n");
  Outcome one = Run({"--list", "--local", "-P", wide.Name});
  EXPECT_EQ(one.out,
            "Name  Version  Publisher  OsType  Arch  PluginType  \n"
            "\xE6\x8F\x92\xE4\xBB\xB6    2.10     tester     linux   x64   Once        \n"
            "\n");
  EXPECT_THAT(RequestPaths(), IsEmpty());
}

TEST_F(InventoryE2ETest, OnlineListAsksWithTheArchAndFailsWith243) {
  server_.SetReply("POST", "/tarsk/api/v1/plugin/list", {200, R"({"code": 0, "pluginList": [
                       {"name": "net-check", "version": "1.2", "publisher": "p", "osType": "linux",
                        "arch": "x64", "pluginType": 1},
                       {"name": "older", "version": "0.1", "publisher": "p", "osType": "linux",
                        "arch": "x86", "pluginType": "Once"}]})"});
  Outcome o = Run({"--list", "-P", "net-check"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Name       Version  Publisher  OsType  Arch  PluginType  \n"
            "net-check  1.2      p          linux   x64   Persist     \n"
            "older      0.1      p          linux   x86   Once        \n"
            "\n");
  auto requests = server_.Requests();
  auto list = std::find_if(requests.begin(), requests.end(),
                           [](const auto& r) { return r.path == "/tarsk/api/v1/plugin/list"; });
  ASSERT_NE(list, requests.end());
  EXPECT_THAT(list->body, HasSubstr("\"arch\": \"" + vpm::GetArch().arch + "\""));
  EXPECT_THAT(list->body, HasSubstr("\"pluginName\": \"net-check\""));

  server_.SetReply("POST", "/tarsk/api/v1/plugin/list", {500, "down"});
  Outcome failed = Run({"--list"});
  EXPECT_EQ(failed.status, 243);
  EXPECT_THAT(failed.out,
              StartsWith("List GET_ONLINE_PACKAGE_INFO_ERR: Get plugin info from online err: "));
}

// --- removal ---

class RemoveE2ETest : public InventoryE2ETest {
 protected:
  // An entry point that notes each call's first argument in calls.log and exits with the
  // code given for "--uninstall".
  std::string Script(int uninstallCode = 0) const {
    return fmt::format(
        "echo \"$1 $PLUGIN_DIR [$PRE_PLUGIN_DIR]\" >> {}\n"
        "[ \"$1\" = --uninstall ] && exit {}\nexit 0\n",
        (root_ / "calls.log").string(), uninstallCode);
  }
  std::vector<std::string> Calls() const { return Lines(ReadFile(root_ / "calls.log")); }
  std::vector<std::pair<int64_t, std::string>> Rows() const {
    return vpm::testsupport::Installation::RawRows((plugins_ / "installed_plugins.db").string());
  }
  std::vector<std::string> Reports() const {
    std::vector<std::string> bodies;
    for (const auto& r : server_.Requests()) {
      if (r.path != "/tarsk/api/v1/plugin/report_status") continue;
      vpm::PluginStatusResquest report;
      EXPECT_TRUE(strictjson::Unmarshal(r.body, report)) << r.body;
      for (const auto& s : report.Plugin) {
        bodies.push_back(s.Name + " " + s.Version + " " + s.Status + " [" + s.SysTagType + "]");
      }
    }
    return bodies;
  }
};

TEST_F(RemoveE2ETest, ANameNotInstalledOrNotOnePathComponent) {
  Install("other", "1.0", vpm::kPluginTypeOnce);
  Install("gone", "1.0", vpm::kPluginTypePersist, "", "10", true);  // and its directory deleted
  const std::vector<std::string> names = {"missing", "gone", "", "..", "."};
  for (const std::string& name : names) {
    SCOPED_TRACE("name [" + name + "]");
    Outcome o = Run({"--remove", "-P", name});
    EXPECT_EQ(o.status, 234);
    const std::string tip =
        name == "missing" || name == "gone" ? "" : ": the name must be one path component";
    EXPECT_EQ(o.out, "RemovePlugin PACKAGE_NOT_FOUND: plugin not exist " + name + tip +
                         "\nRemovePlugin error, plugin[" + name + "], err: Plugin " + name +
                         " not found in installed_plugins\n");
  }
  // Nothing was run, touched or reported; the installation is all there.
  EXPECT_FALSE(fs::exists(root_ / "calls.log"));
  EXPECT_TRUE(fs::exists(version_ / "vyq-plugin-manager"));
  EXPECT_THAT(RequestPaths(), IsEmpty());
}

TEST_F(RemoveE2ETest, ARunningExecutionHoldsTheLockAndNothingChanges) {
  Install("busy", "1.0", vpm::kPluginTypePersist, Script());
  const auto rows = Rows();
  // An execution holds the plug-in lock shared for its whole run.
  fs::create_directories(root_ / "cache" / "plugin-manager");
  const std::string lockPath = (root_ / "cache" / "plugin-manager" / "busy.lock").string();
  base::UniqueFd held(::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0640));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.Get(), LOCK_SH | LOCK_NB), 0);
  Outcome o = Run({"--remove", "-P", "busy"});
  EXPECT_EQ(o.status, 232);
  EXPECT_THAT(o.out, StartsWith("RemovePlugin LOCKING_ERR.ResourceTemporarilyUnavailable: Failed "
                                "to remove plugin[busy]: Failed to acquire plugin-wise exclusive "
                                "lock: "));
  EXPECT_THAT(o.out, HasSubstr("\nRemovePlugin error, plugin[busy], err: Failed to acquire "
                               "plugin-wise exclusive lock: "));
  EXPECT_FALSE(fs::exists(root_ / "calls.log"));
  EXPECT_EQ(Rows(), rows);
  EXPECT_TRUE(fs::is_regular_file(plugins_ / "busy" / "1.0" / "run.sh"));
  EXPECT_THAT(RequestPaths(), IsEmpty());
}

TEST_F(RemoveE2ETest, AFailingUninstallEndsTheRemovalWithItsCode) {
  Install("stubborn", "1.0", vpm::kPluginTypePersist, Script(5));
  const auto rows = Rows();
  Outcome o = Run({"--remove", "-P", "stubborn"});
  EXPECT_EQ(o.status, 5);
  EXPECT_EQ(o.out, "RemovePlugin error, plugin[stubborn], err: <nil>\n");
  const std::string dir = (plugins_ / "stubborn" / "1.0").string();
  EXPECT_THAT(Calls(), ElementsAre("--stop " + dir + " []", "--uninstall " + dir + " []"));
  EXPECT_EQ(Rows(), rows);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(RemoveE2ETest, RemovalStopsUninstallsMarksReportsAndDeletes) {
  // Stored with the type as a number, as older writers left it.
  vpm::PluginInfo p = Install("tagged", "2.0", vpm::kPluginTypePersist, Script());
  WriteFile(plugins_ / "tagged" / "1.0" / "old", "an older version's file");
  // A link inside the plug-in's directory to a directory outside it.
  WriteFile(root_ / "outside" / "keep", "kept");
  fs::create_directory_symlink(root_ / "outside", plugins_ / "tagged" / "2.0" / "data");
  Install("after", "1.0", vpm::kPluginTypeOnce);
  auto before = Rows();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_THAT(before[0].second, HasSubstr("\"pluginType\":1"));
  // The system tag is only set by the package.
  std::string tagged = before[0].second;
  tagged.replace(tagged.find("\"addSysTag\":false"), 17, "\"addSysTag\":true");
  vpm::testsupport::Installation::PutRaw((plugins_ / "installed_plugins.db").string(),
                                         before[0].first, tagged);

  Outcome o = Run({"--remove", "-P", "tagged"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_THAT(o.out, ::testing::EndsWith("RemovePlugin success, plugin[tagged]\n"));
  const std::string dir = (plugins_ / "tagged" / "2.0").string();
  EXPECT_THAT(Calls(), ElementsAre("--stop " + dir + " []", "--uninstall " + dir + " []"));
  auto after = Rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].first, before[0].first);
  std::string marked = tagged;
  marked.replace(marked.find("\"isRemoved\":false"), 17, "\"isRemoved\":true");
  EXPECT_EQ(after[0].second, marked);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_THAT(Reports(), ElementsAre("tagged 2.0 REMOVED [remove]"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugins_ / "tagged")));
  EXPECT_EQ(ReadFile(root_ / "outside" / "keep"), "kept");
  // Removed, it is no longer found; a Once plug-in runs nothing and reports no tag.
  EXPECT_EQ(Run({"--remove", "-P", "tagged"}).status, 234);
  Outcome once = Run({"--remove", "-P", "after"});
  EXPECT_EQ(once.status, 0) << once.out;
  EXPECT_EQ(once.out, "RemovePlugin success, plugin[after]\n");
  EXPECT_THAT(Reports(), ElementsAre("tagged 2.0 REMOVED [remove]", "after 1.0 REMOVED []"));
}

// A removal that ended after marking the record (killed, or its directory could not be
// deleted) is finished by the next one: the server is told and the directory deleted; the
// plug-in is not run again.
TEST_F(RemoveE2ETest, TheNextRemovalFinishesOneThatEndedAfterMarkingTheRecord) {
  Install("half", "1.0", vpm::kPluginTypePersist, Script(), "10", true);
  WriteFile(plugins_ / "half" / "0.9" / "old", "an older version's file");
  const auto rows = Rows();
  Outcome o = Run({"--remove", "-P", "half"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, "RemovePlugin success, plugin[half]\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(plugins_ / "half")));
  EXPECT_FALSE(fs::exists(root_ / "calls.log"));
  EXPECT_EQ(Rows(), rows);
  EXPECT_THAT(Reports(), ElementsAre("half 1.0 REMOVED []"));
  // Nothing is left now.
  EXPECT_EQ(Run({"--remove", "-P", "half"}).status, 234);
  EXPECT_EQ(Reports().size(), 1u);
}

// Not run by default (scripts/kill_loops.sh runs it): removals killed at random moments,
// KILL_LOOP_ITERATIONS times (200 when unset). After each kill the next removal, not killed,
// must leave the record marked removed and no directory; the states the kills left are
// counted.
TEST_F(RemoveE2ETest, DISABLED_RemovalKillLoop) {
  const char* given = std::getenv("KILL_LOOP_ITERATIONS");
  const int iterations = given != nullptr ? std::atoi(given) : 200;
  const fs::path dir = plugins_ / "doomed";
  auto reset = [&] {
    fs::remove_all(dir);
    fs::remove(plugins_ / "installed_plugins.db");
    Install("doomed", "1.0", vpm::kPluginTypePersist, Script());
    for (int i = 0; i < 50; ++i) WriteFile(dir / "1.0" / "data" / std::to_string(i), "x");
  };
  auto start = [&] {
    base::SpawnOptions options;
    options.path = Program();
    options.argv = {Program(), "--remove", "-P", "doomed"};
    options.env = Env();
    options.stdio[1] = base::SpawnFd::Null();
    auto child = base::Spawn(options);
    EXPECT_TRUE(child.has_value());
    return child;
  };
  // How long a removal takes: the kills fall anywhere in it.
  reset();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(start()->Wait(), 0);
  const auto took = std::chrono::steady_clock::now() - began;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(took).count() * 12 / 10);
  std::map<std::string, int> left;
  int halfWritten = 0;
  for (int i = 0; i < iterations; ++i) {
    reset();
    auto removal = start();
    ASSERT_TRUE(removal.has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    (void)removal->Signal(SIGKILL);
    const int status = removal->Wait();
    auto records = vpm::getInstalledPluginsByName("doomed");
    ASSERT_TRUE(records) << records.error().Message();
    const bool marked = records->size() == 1 && records->front().IsRemoved;
    const std::string state = std::string(WIFSIGNALED(status) ? "killed, " : "ended, ") +
                              (marked ? "record marked removed" : "record live") + ", " +
                              (fs::exists(dir) ? "directory there" : "directory gone");
    ++left[state];
    Outcome next = Run({"--remove", "-P", "doomed"});
    records = vpm::getInstalledPluginsByName("doomed");
    const bool done = records && records->size() == 1 && records->front().IsRemoved &&
                      !fs::exists(dir) && (next.status == 0 || next.status == 234);
    if (!done) {
      ++halfWritten;
      ADD_FAILURE() << "after \"" << state << "\" the next removal gave " << next.status << ": "
                    << next.out;
    }
  }
  std::cout << "removal kill loop: " << iterations << " kills within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms of a removal; left half-written: " << halfWritten << "\n";
  for (const auto& [state, count] : left) std::cout << "  " << count << "  " << state << "\n";
}

TEST_F(RemoveE2ETest, APluginWhoseStartLeftABackgroundProcessCanBeRemoved) {
  const std::string pidFile = (root_ / "daemon.pid").string();
  Install("daemonic", "1.0", vpm::kPluginTypePersist,
          fmt::format("case \"$1\" in\n--start) sleep 120 >/dev/null 2>&1 &\necho $! > {};;\n"
                      "esac\nexit 0\n",
                      pidFile));
  Outcome started = Run({"-e", "--local", "-P", "daemonic", "-p", "--start"});
  EXPECT_EQ(started.status, 0) << started.out;
  const std::string pid = ReadFile(pidFile);
  ASSERT_FALSE(pid.empty());
  const pid_t daemon = std::stoi(pid);
  ASSERT_EQ(::kill(daemon, 0), 0);
  Outcome removed = Run({"--remove", "-P", "daemonic"});
  ::kill(daemon, SIGKILL);
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_THAT(removed.out, ::testing::EndsWith("RemovePlugin success, plugin[daemonic]\n"));
  EXPECT_FALSE(fs::exists(plugins_ / "daemonic"));
}

// --- verification ---

class VerifyE2ETest : public InventoryE2ETest {
 protected:
  static std::string Config(const std::string& extra, const std::string& runPath = "run.sh") {
    return fmt::format(R"({{"name": "vp", "version": "1.0", "runPath": "{}", "timeout": "20"{}}})",
                       runPath, extra);
  }
  // A package whose entry point prints its arguments and directories, and with "--start"
  // leaves a mark in PLUGIN_DIR that "--stop" looks for.
  static std::string Package(const std::string& config, bool withEntry = true,
                             bool withConfig = true) {
    std::vector<ZipEntry> entries;
    if (withConfig) entries.push_back({"config.json", config});
    if (withEntry) {
      entries.push_back({"run.sh",
                         "#!/bin/sh\necho \"args[$*] dir[$PLUGIN_DIR] pre[$PRE_PLUGIN_DIR]\"\n"
                         "case \"$1\" in\n--start) echo started > \"$PLUGIN_DIR/mark\";;\n"
                         "--stop) test -f \"$PLUGIN_DIR/mark\" || exit 9;;\nesac\n",
                         0100600});
    }
    return MakeZip(entries);
  }
  // Serves the bytes over HTTPS and returns the URL.
  std::string Serve(const std::string& path, const std::string& bytes) {
    server_.SetReply("GET", path, server::Reply(200, bytes));
    return server_.URL(path);
  }
  // Writes the bytes to a local file and returns its "file" URL.
  std::string Local(const std::string& name, const std::string& bytes) {
    WriteFile(root_ / "pkgs" / name, bytes);
    return "file://" + (root_ / "pkgs" / name).string();
  }
  std::string Scratch() const { return (plugins_ / "verify_plugin_test").string(); }
  // Nothing but the scratch directory and the database is left in the plug-in directory.
  void ExpectNoDownloadLeft() {
    for (const auto& e : fs::directory_iterator(plugins_)) {
      std::string name = e.path().filename();
      EXPECT_TRUE(name == "verify_plugin_test" || name == "installed_plugins.db" || name == "x")
          << name;
    }
  }
};

TEST_F(VerifyE2ETest, StepsMessagesAndCodes) {
  const std::string arch = vpm::GetArch().arch;
  struct Case {
    std::string label;
    std::string bytes;
    int status;
    std::string firstLine;  // with "@URL@" for the URL and "@S@" for the scratch directory
  };
  const std::vector<Case> cases = {
      {"both passes", Package(Config(R"(, "osType": "both", "arch": "ALL")")), 0,
       "args[] dir[@S@] pre[]"},
      {"windows", Package(Config(R"(, "osType": "windows")")), 238,
       "VerifyPlugin PLUGIN_FORMAT_ERR: Plugin ostype[windows] not suit for this system[linux], "
       "url is [@URL@]"},
      {"other arch", Package(Config(R"(, "arch": "mips")")), 238,
       "VerifyPlugin PLUGIN_FORMAT_ERR: Plugin arch[mips] not suit for this system[" + arch +
           "], url is [@URL@]"},
      {"full package first", Package(Config(R"(, "osType": "Linux", "arch": ")" + arch + "\"")), 0,
       "args[] dir[@S@] pre[]"},
      // The files of the package before are still in the scratch directory: they do not count.
      {"no config.json", Package("", true, false), 238,
       "VerifyPlugin PLUGIN_FORMAT_ERR: File config.json not exist, @S@/config.json."},
      {"no entry point", Package(Config(""), false), 238,
       "VerifyPlugin PLUGIN_FORMAT_ERR: Executable file not exist, @S@/run.sh."},
      {"escaping entry point", Package(Config("", "../x")), 238,
       "VerifyPlugin PLUGIN_FORMAT_ERR: Executable path[../x] is outside the plugin "
       "directory[@S@], url is [@URL@]"},
      {"bad json", Package("{\"name\": "), 237,
       "VerifyPlugin UNMARSHAL_ERR: Unmarshal config.json err, config.json is [{\"name\": ], err "
       "is ["},
      {"not a zip", "plain text", 236, "VerifyPlugin UNZIP_ERR: Unzip package err, url is [@URL@]"},
      {"manifest over 1 MiB",
       Package(Config(R"(, "publisher": ")" + std::string(vpm::kMaxManifestSize, 'p') + "\"")), 236,
       "VerifyPlugin UNZIP_ERR: Read config.json err, url is [@URL@], err is [read "
       "@S@/config.json: longer than 1048576 bytes]"},
      {"invalid timeout", Package(Config(R"(, "timeout": "soon")")), 0,
       "config.Timeout is invalid:  soon"},
  };
  // Outside the scratch directory, where "../x" points.
  WriteFile(plugins_ / "x", "#!/bin/sh\n", fs::perms(0600));
  for (bool overHttps : {true, false}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.label + (overHttps ? " over HTTPS" : " from a file"));
      std::string name = "pkg" + std::to_string(i) + ".zip";
      std::string url = overHttps ? Serve("/pkgs/" + name, c.bytes) : Local(name, c.bytes);
      Outcome o = Run({"--verify", "--url", url});
      EXPECT_EQ(o.status, c.status) << o.out;
      std::string want = c.firstLine;
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"@URL@", url}, {"@S@", Scratch()}}) {
        for (size_t pos; (pos = want.find(from)) != std::string::npos;)
          want.replace(pos, from.size(), to);
      }
      EXPECT_THAT(o.out, StartsWith(want));
      ExpectNoDownloadLeft();
    }
  }
  EXPECT_EQ(ModeOf(plugins_ / "x"), 0600u);
  EXPECT_EQ(ModeOf(Scratch() + "/run.sh"), 0744u);
}

TEST_F(VerifyE2ETest, StartThenStopShareTheScratchDirectoryAndNothingIsRecorded) {
  Install("kept", "1.0", vpm::kPluginTypeOnce);
  const std::string before = ReadFile(plugins_ / "installed_plugins.db");
  const std::string url = Serve("/p/pkg.zip", Package(Config("")));
  Outcome start = Run({"--verify", "-u", url, "-p", "--start", "--timeout", "5"});
  EXPECT_EQ(start.status, 0) << start.out;
  EXPECT_EQ(start.out, "args[--start] dir[" + Scratch() + "] pre[]\n");
  Outcome stop = Run({"--verify", "-u", url, "--paramsV2", "--stop 'a b'"});
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(stop.out, "args[--stop a b] dir[" + Scratch() + "] pre[]\n");
  // A URL whose last part is the database's name leaves the database as it was.
  const std::string dbUrl = Serve("/p/installed_plugins.db", Package(Config("")));
  Outcome db = Run({"--verify", "-u", dbUrl});
  EXPECT_EQ(db.status, 0) << db.out;
  EXPECT_EQ(ReadFile(plugins_ / "installed_plugins.db"), before);
  EXPECT_THAT(vpm::getAllInstalledPlugins().value_or(std::vector<vpm::PluginInfo>()).size(), 1u);
  // Only the packages were fetched: no report, no list.
  EXPECT_THAT(RequestPaths(),
              ElementsAre("GET /p/pkg.zip", "GET /p/pkg.zip", "GET /p/installed_plugins.db"));
  EXPECT_FALSE(fs::exists(root_ / "cache" / "plugin-manager"));
  ExpectNoDownloadLeft();
}

TEST_F(VerifyE2ETest, FetchFailuresAre240) {
  // A missing local file.
  const std::string missing = "file://" + (root_ / "none.zip").string();
  Outcome gone = Run({"--verify", "-u", missing});
  EXPECT_EQ(gone.status, 240);
  EXPECT_THAT(
      gone.out,
      StartsWith(
          "VerifyPlugin DOWNLOAD_FAIL.NoSuchFileOrDirectory: Downloading package failed, url is [" +
          missing + "], err is ["));
  // A status outside 2xx.
  Outcome notFound = Run({"--verify", "-u", server_.URL("/nothing.zip")});
  EXPECT_EQ(notFound.status, 240);
  // A server that stays silent past the fetch time-out.
  server_.SetReply("GET", "/slow.zip", server::Reply(200, "late", {}, std::chrono::seconds(20)));
  auto began = std::chrono::steady_clock::now();
  Outcome slow = Run({"--verify", "-u", server_.URL("/slow.zip"), "--fetchTimeout", "1"});
  EXPECT_EQ(slow.status, 240);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  // No scheme the program can fetch.
  Outcome ftp = Run({"--verify", "-u", "ftp://host/pkg.zip"});
  EXPECT_EQ(ftp.status, 240);
  EXPECT_THAT(ftp.out, HasSubstr("unsupported protocol scheme \"ftp\""));
  ExpectNoDownloadLeft();
  EXPECT_FALSE(fs::exists(plugins_ / "installed_plugins.db"));
}

}  // namespace
}  // namespace morvex::pluginmanager
