// The agent check against real processes, the fake server (its reports) and doubles of the
// init tools in a private mount namespace.
#include "daemon/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/executil.h"
#include "daemon/log.h"
#include "daemon/test_support.h"
#include "daemon/utils/http.h"
#include "daemon/utils/shell.h"
#include "testing/initdoubles/initdoubles.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using initdoubles::InitDoubles;
using Calls = std::vector<std::string>;

// The namespace must be entered while this process has one thread: before any server runs.
class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ns = initdoubles::EnterPrivateMountNamespace();
    if (!ns) failure = ns.error().Message();
  }
  static inline std::string failure;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

TEST(BuildReportUrlTest, KeysInOrderValuesPercentEncoded) {
  DaemonReport r;
  r.time = -5;
  r.code = 2;
  r.code_desc = "pellon is not running";
  r.pellon_pid = 0;
  r.daemon_pid = 4294967295u;
  r.max_cpu = 7;
  r.max_rss = 0;
  r.pellon_ver = "2.2.3.704\n&=~_-%é";
  r.daemon_status = "a/b c";
  EXPECT_EQ(build_report_url(r, "r.example:8443"),
            "https://r.example:8443/tarsk/api/pellon_daemon?time=-5&code=2&"
            "code_desc=pellon%20is%20not%20running&pellon_pid=0&daemon_pid=4294967295&"
            "max_cpu=7&max_rss=0&pellon_ver=2.2.3.704%0A%26%3D~_-%25%C3%A9&daemon_ver=1.0.0.9&"
            "daemon_status=a%2Fb%20c&os_type=linux");
}

// A process that lives until the test ends it.
class Child {
 public:
  // Started through bash: exec -a <name> sleep.
  explicit Child(const std::string& name) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("bash", "bash", "-c", ("exec -a " + name + " sleep 300").c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The daemon's log, set up once for the whole binary: a file without a name, read through
// a descriptor of its own.
const std::string& LogPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/daemon_report_test_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string file = dir + "/pellon_daemon.log";
    auto installed = install_log(file);
    EXPECT_TRUE(installed) << installed.error().Message();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    fs::remove_all(dir);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

class CheckAgentTest : public ::testing::Test {
 protected:
  CheckAgentTest() : server_(server::ServerOptions{}, {kTestRegionName}) {}

  void SetUp() override {
    if (!NamespaceEnvironment::failure.empty()) {
      GTEST_SKIP() << "needs a private mount namespace: " << NamespaceEnvironment::failure;
    }
    auto reset = initdoubles::ResetServiceDirectories();
    ASSERT_TRUE(reset.has_value()) << reset.error().Message();
    auto d = InitDoubles::Create({"systemctl", "strings", "service", "initctl"});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    dir_ = doubles_->Dir();
    ServeTestRegion(server_, metadata_, dir_);
    server_.SetReply("", "/tarsk/api/pellon_daemon", server::Reply(200, "done"));
    ClearCachedRegionForTest();
    files_.pidFile = dir_ + "/morvex-service.pid";
    files_.versionFile = dir_ + "/version";
    max_cpu.store(0);
    max_rss.store(0);
    logStart_ = static_cast<std::streamoff>(fs::file_size(LogPath()));
  }
  void TearDown() override { ClearCachedRegionForTest(); }

  void WritePid(const std::string& text) { std::ofstream(files_.pidFile) << text; }

  // The lines logged from now on that contain text.
  size_t LogLinesWith(const std::string& text) const {
    std::ifstream in(LogPath());
    in.seekg(logStart_);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  // The queries of the reports received so far, as key/value maps.
  std::vector<std::map<std::string, std::string>> Reports() const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& req : server_.RequestsTo("/tarsk/api/pellon_daemon")) {
      std::map<std::string, std::string> fields;
      size_t from = 0;
      while (from <= req.query.size()) {
        size_t amp = req.query.find('&', from);
        if (amp == std::string::npos) amp = req.query.size();
        std::string pair = req.query.substr(from, amp - from);
        size_t eq = pair.find('=');
        fields[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        from = amp + 1;
      }
      out.push_back(std::move(fields));
    }
    return out;
  }

  // Runs one check; the code it reported, or "-" when it sent nothing.
  std::string Check() {
    size_t before = Reports().size();
    check_agent(files_, counters_);
    auto reports = Reports();
    return reports.size() == before ? "-" : reports.back()["code"];
  }

  server::FakeServer server_;
  metadata::FakeMetadataService metadata_;
  std::unique_ptr<InitDoubles> doubles_;
  std::string dir_;
  AgentFiles files_;
  CheckCounters counters_;
  std::streamoff logStart_ = 0;
};

TEST_F(CheckAgentTest, WhatCountsAsTheRunningAgent) {
  Child agent("morvex-service");
  Child foreign("some-other-program");
  Child dead("morvex-service");
  const std::string deadPid = std::to_string(dead.Pid());
  dead.Stop();
  const std::string agentPid = std::to_string(agent.Pid());
  // exec -a takes effect once bash has exec'd: wait for the new command line.
  WritePid(agentPid);
  for (int i = 0; i < 3000 && !find_agent(files_); ++i) ::usleep(10000);
  const struct {
    std::string pidText;
    std::string code;
  } cases[] = {
      {agentPid, "0"},
      {"+" + agentPid, "0"},
      {agentPid + "\n", "2"},
      {std::to_string(foreign.Pid()), "2"},  // a stale pid file naming another program
      {deadPid, "2"},
      {"4294967296", "2"},
      {"", "2"},
  };
  for (const auto& c : cases) {
    WritePid(c.pidText);
    counters_.check_count.store(0);  // the first check always reports
    EXPECT_EQ(Check(), c.code) << '"' << c.pidText << '"';
  }
  fs::remove(files_.pidFile);
  ASSERT_EQ(::mkfifo(files_.pidFile.c_str(), 0600), 0);
  EXPECT_EQ(Check(), "2") << "a FIFO is not waited on";
}

TEST_F(CheckAgentTest, ReportFieldsOfARunningAgent) {
  Child agent("/usr/local/share/morvex-pellon/2.2.3.704/morvex-service");
  WritePid(std::to_string(agent.Pid()));
  for (int i = 0; i < 3000 && !find_agent(files_); ++i) ::usleep(10000);
  max_cpu.store(4294967296ull + 3);
  max_rss.store(1234);
  ASSERT_EQ(Check(), "0");
  auto r = Reports().back();
  EXPECT_EQ(r["pellon_pid"], std::to_string(agent.Pid()));
  EXPECT_EQ(r["pellon_ver"], "") << "no version file";
  EXPECT_EQ(r["max_cpu"], "3") << "the low 32 bits";
  EXPECT_EQ(r["max_rss"], "1234");
  EXPECT_EQ(r["daemon_pid"], std::to_string(::getpid()));
  EXPECT_EQ(r["code_desc"], "ok");
  EXPECT_EQ(r["daemon_status"], "ok");
  EXPECT_EQ(max_cpu.load(), 0u) << "emptied by the check";
  auto req = server_.RequestsTo("/tarsk/api/pellon_daemon").back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.HeaderValue("Host").substr(0, 17), "r-meta.localhost:");
  EXPECT_NE(req.query.find("&pellon_ver=&daemon_ver=1.0.0.9&"), std::string::npos);

  std::ofstream(files_.versionFile) << "2.2.3.704";
  counters_.check_count.store(0);
  ASSERT_EQ(Check(), "0");
  EXPECT_EQ(Reports().back()["pellon_ver"], "2.2.3.704");
}

TEST_F(CheckAgentTest, OkReportsAtChecksOneFiveNineAndAMissingAgentResetsTheCount) {
  Child agent("morvex-service");
  WritePid(std::to_string(agent.Pid()));
  for (int i = 0; i < 3000 && !find_agent(files_); ++i) ::usleep(10000);
  std::string seen;
  for (int i = 1; i <= 9; ++i) seen += Check();
  EXPECT_EQ(seen, "0---0---0");
  max_cpu.store(77);
  WritePid("1");  // init: not the agent
  seen = Check();
  EXPECT_EQ(Reports().back()["max_cpu"], "0") << "a missing agent's report carries zeros";
  EXPECT_EQ(max_cpu.load(), 0u) << "and the maxima are lost";
  WritePid(std::to_string(agent.Pid()));
  for (int i = 0; i < 5; ++i) seen += Check();
  EXPECT_EQ(seen, "2---0-");
}

TEST_F(CheckAgentTest, RestartOffSystemdOnly) {
  fs::remove(files_.pidFile);
  // systemd: nothing is started.
  doubles_->Respond("systemctl", {}, "  -.mount  loaded active mounted  Root Mount\n");
  EXPECT_EQ(Check(), "2");
  EXPECT_EQ(doubles_->Calls(), (Calls{"systemctl"}));
  EXPECT_EQ(Check(), "2") << "reported at every check";

  // SysV: its cron script is a regular file.
  doubles_->Respond("systemctl", {}, "");
  std::ofstream("/etc/init.d/cron") << "#!/bin/sh\n";
  doubles_->ClearCalls();
  EXPECT_EQ(Check(), "2");
  EXPECT_EQ(doubles_->Calls(),
            (Calls{"systemctl", "strings /sbin/init", "service morvex-service start"}));
  fs::remove("/etc/init.d/cron");

  // Otherwise initctl, whatever its status.
  doubles_->Respond("initctl", {"start", "morvex-service"}, "", 1);
  doubles_->ClearCalls();
  EXPECT_EQ(Check(), "2");
  auto calls = doubles_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "initctl start morvex-service");
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
uint64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

TEST_F(CheckAgentTest, ARestartPrintingFiftyMegabytesKeepsTheDaemonSmall) {
  fs::remove(files_.pidFile);
  ASSERT_TRUE(InitDoubles::WriteScript(doubles_->BinDir() + "/initctl",
                                       "#!/bin/sh\nhead -c 50000000 /dev/zero | tr '\\0' x\n"));
  // The peak resident size starts again from the present one.
  std::ofstream refs("/proc/self/clear_refs");
  if (!(refs << "5" << std::flush)) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const uint64_t idle = StatusKiB("VmRSS");
  EXPECT_EQ(Check(), "2");
  const uint64_t peak = StatusKiB("VmHWM");
  RecordProperty("idle_rss_kib", std::to_string(idle));
  RecordProperty("peak_rss_kib", std::to_string(peak));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory resident for a while: everything the check allocates
  // (the handshake of its report too) counts.
  constexpr uint64_t kSlackKiB = 32 * 1024;
#else
  constexpr uint64_t kSlackKiB = 8 * 1024;
#endif
  EXPECT_LT(peak, idle + kSlackKiB) << "idle " << idle << " KiB";
  EXPECT_EQ(LogLinesWith("[INFO] execute initctl start  morvex-service success! " +
                         std::string(kMaxShellOutput, 'x')),
            1u);
}

TEST_F(CheckAgentTest, ExitReportAndAFailedPost) {
  max_cpu.store(9);
  send_exit_report("cpu overload");
  auto r = Reports().back();
  EXPECT_EQ(r["code"], "1");
  EXPECT_EQ(r["code_desc"], "daemon%20is%20exitting");
  EXPECT_EQ(r["daemon_status"], "cpu%20overload");
  EXPECT_EQ(r["max_cpu"], "9");
  EXPECT_EQ(max_cpu.load(), 9u) << "the exit report does not empty the maxima";

  // No server host: the report fails at once, logged; nothing is retried, the check goes on.
  // Whatever would be sent to another host goes through the proxy, which sees nothing.
  server_.SetReply("", "/tarsk/api/connection_detect", server::Reply(500, "no"));
  metadata_.Remove("/latest/meta-data/region-id");
  ClearCachedRegionForTest();
  ::setenv("MORVEX_PELLON_WELL_KNOWN_REGION_IDS", "r-none", 1);
  server::ConnectProxy proxy;
  ::setenv("https_proxy", ("http://" + proxy.HostPort()).c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost,.localhost", 1);
  size_t before = Reports().size();
  check_agent(files_, counters_);
  send_exit_report("memload is high..");
  EXPECT_EQ(Reports().size(), before);
  EXPECT_TRUE(proxy.Requests().empty()) << proxy.Requests()[0].target;
  EXPECT_EQ(LogLinesWith("] error:[3] URL using bad/illegal format or missing URL (no server "
                         "host)"),
            2u);
  EXPECT_EQ(LogLinesWith("[ERROR] https_post report[https:///tarsk/api/pellon_daemon?time="), 2u);
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  ::unsetenv("MORVEX_PELLON_WELL_KNOWN_REGION_IDS");
}

}  // namespace
}  // namespace morvex::daemon
