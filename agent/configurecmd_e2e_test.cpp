// The configure subcommand end to end: the real morvex-service runs as the agent in a
// temporary install tree (testing/agentrun), and the same program runs the subcommand as a
// child process against it. Needs root; skips itself elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/agentrun/agentrun.h"
#include "testing/dbus/dbus.h"
#include "testing/process/run_program.h"

namespace morvex::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = testing_process::Outcome;

class ConfigureE2ETest : public agentrun::AgentTest {
 protected:
  // The subcommand: the program in D with the agent's environment (and extra entries).
  Outcome Configure(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) const {
    std::vector<std::string> env;
    auto all = Env();
    for (const auto& [k, v] : extra) all[k] = v;
    for (const auto& [k, v] : all) env.push_back(k + "=" + v);
    std::vector<std::string> argv = {"configure"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_process::RunProgram(Exe().string(), argv, env);
  }
  fs::path DConf() const { return D() / "config" / "morvex-pellon.conf"; }
  fs::path PConf() const { return root_ / "P" / "config" / "morvex-pellon.conf"; }
  void WriteFile(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::unique_ptr<agentrun::Agent> StartServing(
      const std::map<std::string, std::string>& extra = {}) {
    auto env = Env();
    for (const auto& [k, v] : extra) env[k] = v;
    auto agent = std::make_unique<agentrun::Agent>(Exe(), root_, env, root_ / "console");
    EXPECT_TRUE(WaitForLog("Started successfully")) << Log();
    const std::string central = (root_ / "tmp" / "morvex_pellon_service.sock").string();
    EXPECT_TRUE(agentrun::WaitUntil([&] {
      struct stat st {};
      return ::lstat(central.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    })) << Log();
    return agent;
  }
  // "name=value" lines, checked to be sorted by name in byte order and each name once.
  static std::map<std::string, std::string> Lines(const std::string& out) {
    std::map<std::string, std::string> items;
    std::vector<std::string> names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      EXPECT_NE(eq, std::string::npos) << line;
      if (eq == std::string::npos) continue;
      names.push_back(line.substr(0, eq));
      items[names.back()] = line.substr(eq + 1);
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << out;
    EXPECT_EQ(items.size(), names.size()) << out;
    EXPECT_TRUE(out.empty() || out.back() == '\n');
    return items;
  }
};

TEST_F(ConfigureE2ETest, GetSetAndReloadTheRunningAgent) {
  auto agent = StartServing();

  // A file change the agent has not reloaded: the running and the fresh lists differ.
  WriteFile(DConf(), "task.concurrencyHardLimit=12\ntask.keepScriptFile=enabled");
  Outcome running = Configure({"get", "--runtime"});
  ASSERT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(running.err, "");
  Outcome fresh = Configure({"get"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  auto r = Lines(running.out), f = Lines(fresh.out);
  EXPECT_EQ(r.size(), 9u) << running.out;
  EXPECT_EQ(r["task.concurrencyHardLimit"], "500");
  EXPECT_EQ(r["task.keepScriptFile"], "disabled");
  EXPECT_EQ(r["pellonDaemon.active"], "enabled");
  EXPECT_EQ(f["task.concurrencyHardLimit"], "12");
  EXPECT_EQ(f["task.keepScriptFile"], "enabled");
  EXPECT_EQ(std::set<std::string>({"enabled", "disabled"}).count(f["updator.update"]), 1u);
  r.erase("task.concurrencyHardLimit"), r.erase("task.keepScriptFile");
  f.erase("task.concurrencyHardLimit"), f.erase("task.keepScriptFile");
  EXPECT_EQ(r, f) << "the rest is the same";

  // A runtime change reaches the running values only.
  const std::string file = agentrun::ReadAll(DConf());
  Outcome set = Configure({"set", "--runtime", "--item", "resource.memLimit=4096"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out + set.err, "");
  EXPECT_EQ(Lines(Configure({"get", "--runtime"}).out)["resource.memLimit"], "4096");
  EXPECT_EQ(agentrun::ReadAll(DConf()), file);
  EXPECT_TRUE(WaitForLog(
      R"(msg="runtime[true] crossVer[false] items[[name:\"resource.memLimit\" value:\"4096\"]], statusCode[0] errMsg[OK]")"))
      << Log();

  // Two pairs of which the second is unknown: nothing changes.
  Outcome refused =
      Configure({"set", "--runtime", "--item", "resource.memLimit=1024", "no.such.item=1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "unknown config name\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(Lines(Configure({"get", "--runtime"}).out)["resource.memLimit"], "4096");

  // An empty change with runtime passes.
  Outcome empty = Configure({"set", "--runtime"});
  EXPECT_EQ(empty.status, 0) << empty.err;

  // Reload: the file's values and no longer the runtime change.
  Outcome reload = Configure({"reload"});
  EXPECT_EQ(reload.status, 0) << reload.err;
  EXPECT_EQ(reload.out + reload.err, "");
  auto after = Lines(Configure({"get", "--runtime"}).out);
  EXPECT_EQ(after["task.concurrencyHardLimit"], "12");
  EXPECT_EQ(after["task.keepScriptFile"], "enabled");
  EXPECT_EQ(after["resource.memLimit"], "52428800");
  EXPECT_TRUE(WaitForLog(R"(msg="statusCode[0] errMsg[OK]")")) << Log();
}

TEST_F(ConfigureE2ETest, SetChecksEveryItemAndWritesTheChosenFile) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string dFile;  // afterwards ("-": absent)
    std::string pFile;
  };
  const Case cases[] = {
      {"two items after one flag",
       {"set", "--item", "resource.memLimit=1024", "task.keepScriptFile=enabled"},
       0,
       "",
       "resource.memLimit=1024\ntask.keepScriptFile=enabled",
       "-"},
      {"the flag twice, one with =",
       {"set", "--item=resource.memLimit=1024", "--item", "task.keepScriptFile=enabled"},
       0,
       "",
       "resource.memLimit=1024\ntask.keepScriptFile=enabled",
       "-"},
      {"across versions",
       {"set", "--cross-version", "--item", "resource.cpuLimit=30"},
       0,
       "",
       "-",
       "resource.cpuLimit=30"},
      {"no =", {"set", "--item", "resource.memLimit=1024", "a"}, 1, "invalid item `a`\n", "-", "-"},
      {"= last",
       {"set", "--item", "a=", "resource.memLimit=1024"},
       1,
       "invalid item `a=`\n",
       "-",
       "-"},
      {"empty key", {"set", "--item", "=1"}, 1, "unknown config name\n", "-", "-"},
      {"second unknown",
       {"set", "--item", "resource.memLimit=1024", "no.such.item=1"},
       1,
       "unknown config name\n",
       "-",
       "-"},
      {"a value the item cannot take",
       {"set", "--item", "resource.memLimit=lots"},
       1,
       "",
       "-",
       "-"},
      {"conflict",
       {"set", "--runtime", "--cross-version", "--item", "resource.memLimit=1024"},
       1,
       "`--runtime` and `--cross-version` are in conflict\n",
       "-",
       "-"},
      {"conflict before an invalid item",
       {"set", "--runtime", "--cross-version", "--item", "a"},
       1,
       "`--runtime` and `--cross-version` are in conflict\n",
       "-",
       "-"},
      {"no items: the file is written from what it loads", {"set"}, 0, "", "", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(D() / "config");
    fs::remove_all(root_ / "P" / "config");
    Outcome o = Configure(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, "");
    if (c.status != 0 && c.err.empty()) {
      EXPECT_FALSE(o.err.empty());
      EXPECT_EQ(o.err.back(), '\n');
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    for (auto [path, want] : {std::pair{DConf(), c.dFile}, std::pair{PConf(), c.pFile}}) {
      if (want == "-") {
        EXPECT_FALSE(fs::exists(path)) << path;
      } else {
        EXPECT_EQ(agentrun::ReadAll(path), want) << path;
      }
    }
  }
}

TEST_F(ConfigureE2ETest, CallsWithoutAnAgentFailAfterTheConnectLimit) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "--runtime"}, std::vector<std::string>{"reload"},
        std::vector<std::string>{"set", "--runtime", "--item", "resource.memLimit=1024"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto start = std::chrono::steady_clock::now();
    Outcome o = Configure(args);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "context deadline exceeded\n");
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 30s);
  }
  // No process logger: the lines go to the fallback log.
  EXPECT_THAT(agentrun::ReadAll(D() / "log" / "morvex_pellon_test"),
              HasSubstr("Create client failed: context deadline exceeded"));
  EXPECT_FALSE(fs::exists(LogFile()));
}

// The guard-daemon item under systemd: the agent applies it at start and follows a runtime
// change, against a private bus with a fake systemd manager.
TEST_F(ConfigureE2ETest, ARuntimeChangeOfTheGuardDaemonItemRunsItsCallback) {
  // systemd's run directory, in this test's mount namespace only (a memory file system on
  // /run/systemd, or on /run where the machine has no /run/systemd).
  static const std::string mountPoint = fs::is_directory("/run/systemd") ? "/run/systemd" : "/run";
  ASSERT_EQ(::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
  struct Unmount {
    ~Unmount() { ::umount2(mountPoint.c_str(), MNT_DETACH); }
  } unmount;
  fs::create_directories("/run/systemd/system");
  auto bus = dbus::SystemdBus::Start();
  ASSERT_TRUE(bus) << bus.error().Message();
  (*bus)->Fake().AddUnit("PellonDaemon.service");
  auto calls = [&] {
    std::vector<std::string> out;
    for (const auto& c : (*bus)->Fake().Calls()) out.push_back(c.member + " " + c.unit);
    return out;
  };
  const std::map<std::string, std::string> busEnv = {
      {"DBUS_SYSTEM_BUS_ADDRESS", (*bus)->Address()}};

  auto agent = StartServing(busEnv);
  ASSERT_TRUE((*bus)->Fake().WaitForCalls(1, agentrun::kDeadline)) << Log();
  EXPECT_EQ(calls(), std::vector<std::string>{"StartUnit PellonDaemon.service"});

  Outcome off = Configure({"set", "--runtime", "--item", "pellonDaemon.active=disabled"}, busEnv);
  EXPECT_EQ(off.status, 0) << off.err;
  ASSERT_TRUE((*bus)->Fake().WaitForCalls(2, agentrun::kDeadline)) << Log();
  EXPECT_EQ(calls(), (std::vector<std::string>{"StartUnit PellonDaemon.service",
                                               "StopUnit PellonDaemon.service"}));
  EXPECT_TRUE(WaitForLog("Stop PellonDaemon.service unit: done")) << Log();
}

}  // namespace
}  // namespace morvex::agent
