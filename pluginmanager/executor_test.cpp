// The plug-in runner against script plug-ins that record their arguments and environment,
// errProcess read through a pipe, and the status report against the fake management server.
#include "pluginmanager/executor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "pluginmanager/pluginmanager.h"
#include "testing/server/fake_server.h"

namespace morvex::pluginmanager {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// As the program does: a log whose rotation failures (test processes share its files) are
// not printed, and no report of the logger's own failures.
void QuietLog() {
  static const bool once = [] {
    log::InitLog("vyq_plugin_manager_test.log", "", true);
    log::GetLogger().SetErrorCallback([](const base::Error&) {});
    return true;
  }();
  (void)once;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Standard output and error of this process go to pipes while fn runs; returns what each
// received by then (a process left behind holding a pipe is not waited for).
std::pair<std::string, std::string> Capture(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(outPipe[1], 1);
  ::dup2(errPipe[1], 2);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  std::atomic<bool> done{false};
  // Readers on threads of their own, so a large output cannot block the writer; once fn
  // has returned they stop at the first pause.
  auto reader = [&done](int fd, std::string& into) {
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r == 0) {
        if (done) return;
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  };
  std::string out, err;
  std::thread outReader(reader, outPipe[0], std::ref(out));
  std::thread errReader(reader, errPipe[0], std::ref(err));
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  done = true;
  outReader.join();
  errReader.join();
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return {out, err};
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluginmanager-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetVerbose(false);
    QuietLog();
  }
  void TearDown() override {
    SetVerbose(false);
    fs::remove_all(dir_);
  }

  // A shell script plug-in; its body may use $REC, a file beside it.
  std::string Script(const std::string& name, const std::string& body, unsigned mode = 0755) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nREC=" << (dir_ / "rec").string() << "\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::string Recorded() const { return ReadFile(dir_ / "rec"); }

  fs::path dir_;
};

TEST_F(RunnerTest, ExitStatusArgumentsAndNoLineOfItsOwn) {
  std::string plugin = Script("plugin", R"(for a in "$@"; do echo "[$a]" >> "$REC"; done; exit 3)");
  ExecuteResult r;
  auto [out, err] = Capture([&] {
    r = executePlugin(plugin, {"--start", "a b", ""}, 10, {}, false, {});
  });
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.errorCode, "");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(Recorded(), "[--start]\n[a b]\n[]\n");
}

TEST_F(RunnerTest, ASignalIsMinusOne) {
  std::string plugin = Script("plugin", "kill -9 $$");
  ExecuteResult r;
  Capture([&] { r = executePlugin(plugin, {}, 10, {}, false, {}); });
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.errorCode, "");
}

TEST_F(RunnerTest, TimeOutKillsTheChildAloneAndReturnsAtOnce) {
  // The grandchild keeps standard output open and lives on; the run must not wait for it.
  std::string plugin = Script("plugin", "sleep 60 & echo $! > \"$REC\"; sleep 60");
  ExecuteResult r;
  std::chrono::steady_clock::duration took{};
  auto [out, err] = Capture([&] {
    auto start = std::chrono::steady_clock::now();
    r = executePlugin(plugin, {}, 1, {}, false, {});
    took = std::chrono::steady_clock::now() - start;
  });
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(r.exitCode, 247);
  EXPECT_EQ(r.errorCode, "EXECUTE_TIMEOUT_ERR");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "timeout");
  EXPECT_EQ(out,
            "ExecutePlugin EXECUTE_TIMEOUT_ERR: Execute plugin timeout, timeout[1] err: timeout\n");
  pid_t grandchild = std::stoi(Recorded());
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the plug-in's own children are not signalled";
  ::kill(grandchild, SIGKILL);
}

TEST_F(RunnerTest, MissingAndNonExecutableEntryPoints) {
  const std::string missing = (dir_ / "none").string();
  ExecuteResult r;
  auto [out, err] = Capture([&] { r = executePlugin(missing, {}, 10, {}, false, {}); });
  EXPECT_EQ(r.exitCode, 238);
  EXPECT_EQ(r.errorCode, "PLUGIN_FORMAT_ERR");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "Cmd file not exist: " + missing);
  EXPECT_EQ(out, "ExecutePlugin PLUGIN_FORMAT_ERR: Executable file not exist, " + missing + ".\n");

  std::string plain = Script("plain", "exit 0", 0644);
  auto [out2, err2] = Capture([&] { r = executePlugin(plain, {}, 10, {}, false, {}); });
  EXPECT_EQ(r.exitCode, 246);
  EXPECT_EQ(r.errorCode, "EXECUTE_FAILED_ERR.PermissionDenied");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(out2, StartsWith("ExecutePlugin EXECUTE_FAILED_ERR.PermissionDenied: Execute plugin "
                               "failed, err: " +
                               r.err->Message()));
  EXPECT_EQ(err2, "");
}

TEST_F(RunnerTest, EnvironmentFollowsOwnAndLaterEntriesWin) {
  ::setenv("PM_TEST_KEEP", "kept", 1);
  ::setenv("PM_TEST_OVER", "old", 1);
  std::string plugin = Script("plugin", "tr '\\0' '\\n' < /proc/$$/environ > \"$REC\"");
  Capture([&] {
    executePlugin(plugin, {}, 10, {"PLUGIN_DIR=/p/v2", "PRE_PLUGIN_DIR=/p/v1", "PM_TEST_OVER=new"},
                  false, {});
  });
  ::unsetenv("PM_TEST_KEEP");
  ::unsetenv("PM_TEST_OVER");
  std::vector<std::string> env = Lines(Recorded());
  std::vector<std::string> ours;
  for (const auto& e : env) {
    if (e.starts_with("PM_TEST_") || e.starts_with("PLUGIN_DIR=") ||
        e.starts_with("PRE_PLUGIN_DIR=")) {
      ours.push_back(e);
    }
  }
  EXPECT_THAT(ours, ElementsAre("PM_TEST_KEEP=kept", "PLUGIN_DIR=/p/v2", "PRE_PLUGIN_DIR=/p/v1",
                                "PM_TEST_OVER=new"));
}

TEST_F(RunnerTest, QuietRunsPrintNothing) {
  SetVerbose(true);
  std::string noisy = Script("noisy", "echo out; echo err >&2; exit 4");
  ExecuteResult r;
  auto [out, err] = Capture([&] { r = executePlugin(noisy, {"x"}, 10, {}, true, {}); });
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  // Failures are silent too, and carry no name.
  auto [out2, err2] =
      Capture([&] { r = executePlugin((dir_ / "none").string(), {}, 10, {}, true, {}); });
  EXPECT_EQ(r.exitCode, 238);
  EXPECT_EQ(out2 + err2, "");
  std::string slow = Script("slow", "sleep 30");
  auto [out3, err3] = Capture([&] { r = executePlugin(slow, {}, 1, {}, true, {}); });
  EXPECT_EQ(r.exitCode, 247);
  EXPECT_EQ(r.errorCode, "");
  EXPECT_EQ(out3 + err3, "");
}

TEST_F(RunnerTest, OutputOrder) {
  SetVerbose(true);
  std::string plugin = Script("plugin", "echo plugin-out; echo plugin-err >&2; sleep 30");
  auto [out, err] = Capture([&] {
    std::cout << "before\n";  // still buffered when the run starts
    executePlugin(plugin, {"a", "b"}, 1, {}, false, {});
  });
  EXPECT_EQ(out, "before\nRun cmd: " + plugin +
                     ", params: [a b]\nplugin-out\nExecutePlugin EXECUTE_TIMEOUT_ERR: Execute "
                     "plugin timeout, timeout[1] err: timeout\n");
  EXPECT_EQ(err, "plugin-err\n");
}

TEST_F(RunnerTest, PowerShellScriptRunsThroughPowershell) {
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "powershell") << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> "
                                             << (dir_ / "rec").string() << "; done\nexit 7\n";
  ::chmod((dir_ / "bin" / "powershell").c_str(), 0755);
  std::string script = (dir_ / "setup.ps1").string();
  std::ofstream(script) << "Write-Host hi\n";
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath).c_str(), 1);
  ExecuteResult r;
  Capture([&] { r = executePlugin(script, {"--start"}, 10, {}, false, {}); });
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(Recorded(), "[" + script + "]\n[--start]\n");
  // Only the last extension counts, and a dot in a directory name is no extension.
  fs::create_directories(dir_ / "x.ps1");
  std::string notPs = Script("x.ps1/run", "exit 5");
  Capture([&] { r = executePlugin(notPs, {}, 10, {}, false, {}); });
  EXPECT_EQ(r.exitCode, 5);
}

TEST_F(RunnerTest, TimeOutZeroAndBelowMeanNoLimit) {
  std::string plugin = Script("plugin", "sleep 2; exit 6");
  for (int64_t t : {int64_t{0}, int64_t{-5}}) {
    ExecuteResult r;
    Capture([&] { r = executePlugin(plugin, {}, t, {}, false, {}); });
    EXPECT_EQ(r.exitCode, 6) << t;
  }
  // A huge time-out saturates instead of wrapping into "none" or "expired".
  ExecuteResult r;
  Capture([&] { r = executePlugin(plugin, {}, INT64_MAX, {}, false, {}); });
  EXPECT_EQ(r.exitCode, 6);
}

// The plug-in reads a line from the terminal (stopped by SIGTTIN were it not in the
// foreground), then the program that ran it has the foreground again.
TEST_F(RunnerTest, ForegroundOnAPseudoTerminal) {
  std::string plugin = Script(
      "plugin", "echo ready; read line; echo \"got:$line pgid:$(ps -o pgid= -p $$ | tr -d ' ')\"");
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::SpawnOptions o;
  o.path = FOREGROUND_PROBE_PATH;
  o.argv = {o.path, plugin};
  o.session = true;
  o.controllingTerminal = slave;
  for (auto& fd : o.stdio) fd = base::SpawnFd::Of(slave);
  auto probe = base::Spawn(o);
  ::close(slave);
  ASSERT_TRUE(probe) << probe.error().Message();
  std::string seen;
  auto readUntil = [&](const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;  // EIO once the terminal's last user is gone
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUntil("ready")) << seen;
  ASSERT_EQ(::write(master, "hello\n", 6), 6);
  ASSERT_TRUE(readUntil("foreground-again=")) << seen;
  readUntil("\n");
  EXPECT_THAT(seen, HasSubstr("got:hello pgid:"));
  EXPECT_THAT(seen, HasSubstr("options=1 exit=0 foreground-again=yes"));
  // The plug-in ran in a group of its own, not the probe's.
  EXPECT_THAT(seen, Not(HasSubstr("pgid:" + std::to_string(probe->Pid()) + "\r")));
  EXPECT_EQ(probe->Wait(), 0);
  ::close(master);
}

TEST(PrepareCmdOptionsTest, ForegroundOnlyOnATerminal) {
  ExecuteParams p;
  EXPECT_THAT(prepareCmdOptions(p), IsEmpty());
  p.Foreground = true;
  // The test's standard input is not a terminal here (ctest gives none).
  if (::isatty(0) == 0) {
    EXPECT_THAT(prepareCmdOptions(p), IsEmpty());
  }
}

// errProcess writes its line on standard output, here a pipe.
TEST(ErrProcessTest, Table) {
  struct Case {
    int code;
    std::optional<base::Error> err;
    std::string line;
    std::string name;
  };
  const std::vector<std::pair<int, std::string>> names = {
      {232, "LOCKING_ERR"},
      {233, "CHECK_ENDPOINT_FAIL"},
      {234, "PACKAGE_NOT_FOUND"},
      {235, "PACKAGE_FORMAT_ERR"},
      {236, "UNZIP_ERR"},
      {237, "UNMARSHAL_ERR"},
      {238, "PLUGIN_FORMAT_ERR"},
      {239, "MD5_CHECK_FAIL"},
      {240, "DOWNLOAD_FAIL"},
      {241, "LOAD_INSTALLEDPLUGINS_ERR"},
      {242, "DUMP_INSTALLEDPLUGINS_ERR"},
      {243, "GET_ONLINE_PACKAGE_INFO_ERR"},
      {244, "EXECUTABLE_PERMISSION_ERR"},
      {245, "REMOVE_FILE_ERR"},
      {246, "EXECUTE_FAILED_ERR"},
      {247, "EXECUTE_TIMEOUT_ERR"},
      {231, "UNKNOWN"},
      {248, "UNKNOWN"},
      {0, "UNKNOWN"},
  };
  std::vector<Case> cases;
  for (const auto& [code, name] : names) {
    cases.push_back({code, base::Error("plain"), "Op " + name + ": tip\n", name});
  }
  base::Error eagain = base::Error::FromErrno(EAGAIN, "flock");
  cases.push_back({232, base::Wrapf(eagain, "lock failed"),
                   "Op LOCKING_ERR.ResourceTemporarilyUnavailable: tip\n",
                   "LOCKING_ERR.ResourceTemporarilyUnavailable"});
  cases.push_back({244, base::Error::FromErrno(EACCES, "chmod"),
                   "Op EXECUTABLE_PERMISSION_ERR.PermissionDenied: tip\n",
                   "EXECUTABLE_PERMISSION_ERR.PermissionDenied"});
  cases.push_back({300, base::Error::FromErrno(ENOENT, "open"),
                   "Op UNKNOWN.NoSuchFileOrDirectory: tip\n", "UNKNOWN.NoSuchFileOrDirectory"});
  cases.push_back({246, std::nullopt, "Op EXECUTE_FAILED_ERR: tip\n", "EXECUTE_FAILED_ERR"});
  for (const auto& c : cases) {
    std::pair<int, std::string> got;
    auto [out, err] = Capture([&] { got = errProcess("Op", c.code, c.err, "tip"); });
    EXPECT_EQ(out, c.line) << c.code;
    EXPECT_EQ(err, "");
    EXPECT_EQ(got.first, c.code);
    EXPECT_EQ(got.second, c.name);
  }
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    requester::SetRootCAProviders(
        {std::make_shared<util::testsupport::FixedCAProvider>("TestCA", server_.CA().CertPem())});
    requester::SetAPIServerProviders(
        {std::make_shared<util::testsupport::FixedServerProvider>(server_.HostPort())});
    SetReportRetryPauseForTest(std::chrono::milliseconds(10));
    QuietLog();
  }
  void TearDown() override {
    SetReportRetryPauseForTest(std::chrono::milliseconds(2000));
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
  }
  std::vector<server::RecordedRequest> Reports() const {
    return server_.RequestsTo("/tarsk/api/v1/plugin/report_status");
  }

  server::FakeServer server_;
};

TEST_F(ReportTest, BodyCutsNameAndVersion) {
  server_.SetReply("POST", "/tarsk/api/v1/plugin/report_status", {200, "{}"});
  const std::string name(300, 'n'), version(40, 'v');
  EXPECT_FALSE(ReportPluginStatus(name, version, "PERSIST_RUNNING", "add"));
  EXPECT_FALSE(ReportPluginStatus("p", "1.0", "ONCE_INSTALLED", ""));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, "{\n    \"plugin\": [\n        {\n            \"name\": \"" +
                                 std::string(255, 'n') +
                                 "\",\n            \"status\": \"PERSIST_RUNNING\",\n"
                                 "            \"version\": \"" +
                                 std::string(32, 'v') +
                                 "\",\n            \"sysTagType\": \"add\"\n        }\n    ]\n}\n");
  EXPECT_EQ(reports[0].HeaderValue("Content-Type"), "application/json; charset=utf-8");
  // An empty system tag type is left out.
  EXPECT_EQ(json::parse(reports[1].body),
            json::parse(R"({"plugin":[{"name":"p","status":"ONCE_INSTALLED","version":"1.0"}]})"));
}

TEST_F(ReportTest, RetriesAboveFourHundredOnly) {
  server_.SetReply("POST", "/tarsk/api/v1/plugin/report_status", {500, "busy"});
  auto err = ReportPluginStatus("p", "1", "PERSIST_FAIL", "");
  EXPECT_TRUE(err);
  EXPECT_EQ(Reports().size(), 4u);

  server_.ClearRequests();
  server_.SetReply("POST", "/tarsk/api/v1/plugin/report_status", {400, "bad"});
  EXPECT_FALSE(ReportPluginStatus("p", "1", "PERSIST_FAIL", ""));
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(ReportTest, CheckAndReport) {
  server_.SetReply("POST", "/tarsk/api/v1/plugin/report_status", {200, "{}"});
  char tmpl[] = "/tmp/pluginmanager-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  auto script = [&](const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  std::string running = script("running", "[ \"$1\" = --status ] && [ \"$PLUGIN_DIR\" = /v ]");
  std::string failing = script("failing", "exit 3");
  std::string hanging = script("hanging", "sleep 30");

  std::pair<std::string, std::optional<base::Error>> got;
  auto [out, err] =
      Capture([&] { got = CheckAndReportPlugin("a", "1", running, 10, {"PLUGIN_DIR=/v"}, "add"); });
  EXPECT_EQ(got.first, "PERSIST_RUNNING");
  EXPECT_FALSE(got.second);
  auto [out2, err2] =
      Capture([&] { got = CheckAndReportPlugin("b", "2", failing, 10, {}, "remove"); });
  EXPECT_EQ(got.first, "PERSIST_FAIL");
  auto [out3, err3] = Capture([&] { got = CheckAndReportPlugin("c", "3", hanging, 1, {}, ""); });
  EXPECT_EQ(got.first, "PERSIST_UNKNOWN");
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.second->Message(), "timeout");
  EXPECT_EQ(out + err + out2 + err2 + out3 + err3, "");

  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(json::parse(reports[0].body),
            json::parse(R"({"plugin":[{"name":"a","status":"PERSIST_RUNNING","version":"1",)"
                        R"("sysTagType":"add"}]})"));
  EXPECT_EQ(json::parse(reports[1].body),
            json::parse(R"({"plugin":[{"name":"b","status":"PERSIST_FAIL","version":"2",)"
                        R"("sysTagType":"remove"}]})"));
  fs::remove_all(dir);
}

TEST_F(ReportTest, ExecuteEventKeywords) {
  server_.SetReply("POST", "/tarsk/api/metrics", {200, "{}"});
  metrics::MetricsEvent event = GetPluginExecuteEvent(
      {"pluginName", "p", "pluginVersion", "1.0", "pluginType", "Persist", "resource", "Online",
       "exitCode", "0", "errorCode", "", "localArch", "x64", "localOsType", "linux"});
  EXPECT_EQ(event.EventId, "agent.plugin.execute");
  EXPECT_EQ(event.Category, "PLUGIN");
  EXPECT_EQ(event.EventLevel, "INFO");
  EXPECT_EQ(event.SubCategory, "");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(std::abs(now - event.EventTime), 60000);
  event.ReportEventSync();
  auto sent = server_.RequestsTo("/tarsk/api/metrics");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].body);
  EXPECT_EQ(body["eventId"], "agent.plugin.execute");
  EXPECT_EQ(
      body["keywords"],
      R"({"errorCode":"","exitCode":"0","localArch":"x64","localOsType":"linux",)"
      R"("pluginName":"p","pluginType":"Persist","pluginVersion":"1.0","resource":"Online"})");
  EXPECT_TRUE(GetPluginExecuteEvent({"lonely"}).KeyWords.empty());
}

}  // namespace
}  // namespace morvex::pluginmanager
