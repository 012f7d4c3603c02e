// The guard daemon program itself, copied into a temporary directory and run in a private
// mount namespace (memory file systems over /var/tmp and /usr/local/share, doubles of the
// init tools) against the fake server and the fake metadata service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/executil.h"
#include "daemon/test_support.h"
#include "testing/initdoubles/initdoubles.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using initdoubles::InitDoubles;

class NamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto ns = initdoubles::EnterPrivateMountNamespace();
    if (!ns) {
      failure = ns.error().Message();
      return;
    }
    for (const char* dir : {"/var/tmp", "/usr/local/share"}) {
      if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
        failure = "mount tmpfs over " + std::string(dir);
    }
    ::chmod("/var/tmp", 01777);
    // The machine's control groups stay out of reach: the daemon finds no hierarchy.
    if (::umount2("/sys/fs/cgroup", MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
      failure = "unmount /sys/fs/cgroup";
    }
    auto m = initdoubles::MaskFile("/sbin/init", "#!/bin/sh\nexit 0\n");
    if (!m) failure = m.error().Message();
  }
  static inline std::string failure;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

struct Ended {
  int exitCode = 0;  // -1 after a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// The text with every digit turned into "9".
std::string Shape(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = '9';
  }
  return text;
}

class DaemonProgramTest : public ::testing::Test {
 protected:
  DaemonProgramTest() : server_(server::ServerOptions{}, {kTestRegionName}) {}

  void SetUp() override {
    if (!NamespaceEnvironment::failure.empty()) {
      GTEST_SKIP() << "needs a private mount namespace: " << NamespaceEnvironment::failure;
    }
    auto reset = initdoubles::ResetServiceDirectories();
    ASSERT_TRUE(reset.has_value()) << reset.error().Message();
    auto d = InitDoubles::Create({"systemctl", "strings", "service", "initctl", "chkconfig"});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    doubles_ = std::move(*d);
    doubles_->Respond("systemctl", {}, "  -.mount  loaded active mounted  Root Mount\n");
    dir_ = doubles_->Dir() + "/install";
    fs::create_directories(dir_);
    exe_ = dir_ + "/pellon_daemon";
    fs::copy_file(PELLON_DAEMON_PATH, exe_);
    ServeTestRegion(server_, metadata_, doubles_->Dir());
    server_.SetReply("", "/tarsk/api/pellon_daemon", server::Reply(200, "thanks"));
  }

  executil::Cmd Start(std::vector<std::string> args, Ended& ended) {
    auto cmd = executil::Command(exe_, std::move(args));
    cmd.Stdout = &ended.out;
    cmd.Stderr = &ended.err;
    auto started = cmd.Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().Message());
    return cmd;
  }
  static void Finish(executil::Cmd& cmd, Ended& ended) {
    auto waited = cmd.Wait();
    if (!waited) {
      const auto* e = waited.error().As<executil::ExitError>();
      ended.exitCode = e ? e->exitCode : -100;
      ended.signal = e ? e->signal : 0;
    }
  }
  Ended Run(std::vector<std::string> args) {
    Ended ended;
    auto cmd = Start(std::move(args), ended);
    Finish(cmd, ended);
    return ended;
  }

  // The lines of the daemon's log files, oldest file first.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name.starts_with("pellon_daemon-") && name.ends_with(".log")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> lines;
    for (const auto& name : names) {
      std::ifstream in(dir_ + "/" + name);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  size_t CountLines(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : LogLines()) {
      n += line.size() >= message.size() && line.ends_with(message);
    }
    return n;
  }
  bool WaitForLine(const std::string& message, std::chrono::seconds limit = 60s,
                   size_t count = 1) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountLines(message) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  server::FakeServer server_;
  metadata::FakeMetadataService metadata_;
  std::unique_ptr<InitDoubles> doubles_;
  std::string dir_;
  std::string exe_;
};

TEST_F(DaemonProgramTest, ServiceCommandsAndVersion) {
  Ended version = Run({"--version"});
  EXPECT_EQ(version.out, "1.0.0.9\n");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(LogLines().empty()) << "no log for the service operations";

  doubles_->Respond("systemctl", {"start", "PellonDaemon"}, "", 1);
  Ended start = Run({"--start"});
  EXPECT_EQ(start.out, "\n") << "the (empty) standard error of the failing command";
  EXPECT_EQ(start.exitCode, 0);

  Ended create = Run({"--create"});
  EXPECT_EQ(create.out, "create ok\n");
  auto unit = initdoubles::ReadFile("/etc/systemd/system/PellonDaemon.service");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("\nExecStart=" + exe_ + "\n"), std::string::npos);

  doubles_->Remove("systemctl");
  doubles_->Remove("strings");
  Ended unknown = Run({"--version"});
  EXPECT_EQ(unknown.exitCode, 101);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown linux\n");
}

TEST_F(DaemonProgramTest, RunsReportsRefusesASecondAndStopsOnInterrupt) {
  const auto started = std::chrono::steady_clock::now();
  Ended first;
  auto daemon = Start({}, first);
  ASSERT_TRUE(WaitForLine("server host is =r-meta.localhost:" + std::to_string(server_.Port())));
  auto lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Shape(lines[0].substr(0, 27)), "9999-99-99 99:99:99 [INFO] ") << lines[0];
  EXPECT_TRUE(lines[0].ends_with("[INFO] pellon_daemon started,version=1.0.0.9"));
  EXPECT_TRUE(lines[1].ends_with("[INFO] lock_name=" + dir_ +
                                 "/aa2d0258-ffe9-11e7-ba89-0ed5f89f718b-pellon_daemon"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename();
    if (name.ends_with(".log")) {
      EXPECT_EQ(Shape(name), "pellon_daemon-9999-99-99_99_99_99.log");
    }
  }

  Ended second = Run({"--help"});
  EXPECT_EQ(second.out, "another instance is running! exiting\n");
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(CountLines("[ERROR] another instance is running! exiting"), 1u);

  ASSERT_TRUE(server_.WaitForRequests(1, 90s));
  ASSERT_TRUE(WaitForLine("ok response:[thanks]", 90s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19s) << "the first check comes at 20 s";
  auto reports = server_.RequestsTo("/tarsk/api/pellon_daemon");
  ASSERT_EQ(reports.size(), 1u);
  const std::string& query = reports[0].query;
  ASSERT_TRUE(query.starts_with("time=")) << query;
  const size_t timeEnd = query.find('&');
  EXPECT_EQ(Shape(query.substr(0, timeEnd)), "time=" + std::string(timeEnd - 5, '9'));
  EXPECT_EQ(query.substr(timeEnd),
            "&code=2&code_desc=pellon%20is%20not%20running&pellon_pid=0&daemon_pid=" +
                std::to_string(daemon.Pid()) +
                "&max_cpu=0&max_rss=0&pellon_ver=&daemon_ver=1.0.0.9&daemon_status=ok&"
                "os_type=linux");

  ::kill(daemon.Pid(), SIGINT);
  ASSERT_TRUE(WaitForLine("[INFO] Stop code received!"));
  // The stop waits for the recurring check to be set up: at most 100 s after the start.
  Finish(daemon, first);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(CountLines("[INFO] pellon_daemon stopped,version=1.0.0.9"), 1u);
}

TEST_F(DaemonProgramTest, ALockPathThatIsNoRegularFileIsAFatalError) {
  const std::string lockPath = dir_ + "/aa2d0258-ffe9-11e7-ba89-0ed5f89f718b-pellon_daemon";
  ASSERT_EQ(::mkfifo(lockPath.c_str(), 0600), 0);
  // Opening the FIFO for reading would wait for a writer for ever.
  Ended ended;
  auto cmd = executil::CommandWithContext(base::Context::WithTimeout(60s), exe_, {"--standalone"});
  cmd.Stdout = &ended.out;
  cmd.Stderr = &ended.err;
  ASSERT_TRUE(cmd.Start());
  Finish(cmd, ended);
  EXPECT_EQ(ended.exitCode, 101) << "signal " << ended.signal;
  EXPECT_EQ(ended.err, "open " + lockPath + ": not a regular file\n");
  EXPECT_EQ(CountLines("[INFO] lock_name=" + lockPath), 1u);
}

TEST_F(DaemonProgramTest, TerminationEndsAtOnce) {
  Ended ended;
  auto daemon = Start({"--standalone"}, ended);
  ASSERT_TRUE(WaitForLine("server host is =r-meta.localhost:" + std::to_string(server_.Port())));
  ::kill(daemon.Pid(), SIGTERM);
  Finish(daemon, ended);
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_EQ(CountLines("Stop code received!"), 0u);
  EXPECT_EQ(CountLines("pellon_daemon stopped,version=1.0.0.9"), 0u);
}

}  // namespace
}  // namespace morvex::daemon
