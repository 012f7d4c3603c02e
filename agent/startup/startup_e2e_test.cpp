// The agent's service mode end to end: the real morvex-service in a temporary install tree,
// inside a private mount namespace whose /var/tmp (the pid file) and /dev/shm (the cold-start
// flag) are fresh memory file systems, against the fake management server and metadata
// service. Needs root; skips itself elsewhere. MORVEX_SERVICE_BINARY names another program
// to run in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "testing/initdoubles/initdoubles.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 30s;

std::string ServiceBinary() {
  const char* other = std::getenv("MORVEX_SERVICE_BINARY");
  return other != nullptr && *other != '\0' ? other : MORVEX_SERVICE_PATH;
}

// "2024-05-06 07:08:09".
bool LooksLikeLocalTime(const std::string& text) {
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = kDeadline) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One agent process, started without arguments (service mode).
class Agent {
 public:
  Agent(const fs::path& exe, const fs::path& cwd, const std::map<std::string, std::string>& env,
        const fs::path& console) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exeText = exe.string();
    std::string consoleText = console.string();
    std::string cwdText = cwd.string();
    char* argv[] = {exeText.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(consoleText.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::chdir(cwdText.c_str()) != 0) ::_exit(126);
      ::execve(exeText.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~Agent() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status once the process has ended, or nothing at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds limit = kDeadline) {
    if (status_) return status_;
    WaitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class StartupE2ETest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    // Before any thread starts: the namespace cannot be entered afterwards.
    auto entered = initdoubles::EnterPrivateMountNamespace();
    if (!entered) skipReason_ = new std::string(entered.error().Message());
  }

  void SetUp() override {
    if (skipReason_ != nullptr) GTEST_SKIP() << "needs a private mount namespace: " << *skipReason_;
    for (const char* dir : {"/var/tmp", "/dev/shm"}) {
      ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0) << dir;
    }
    static int counter = 0;
    root_ = fs::path(testing::TempDir()) /
            ("startup_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(D());
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "bin");
    fs::copy_file(ServiceBinary(), Exe());
    fs::permissions(Exe(), fs::perms(0755));
    // The shell probe for systemd finds none; the run level is an ordinary one.
    ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(Bin("strings"), "#!/bin/sh\nexit 1\n"));
    ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(Bin("systemctl"), "#!/bin/sh\nexit 1\n"));
    SetRunlevel("N 5");

    server_ = std::make_unique<server::FakeServer>();
    server_->SetReply("POST", "/tarsk/api/metrics", server::Reply(200));
    std::ofstream(root_ / "ca.pem") << server_->CA().CertPem();
  }

  void TearDown() override {
    server_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    if (skipReason_ == nullptr) {
      ::umount2("/dev/shm", MNT_DETACH);
      ::umount2("/var/tmp", MNT_DETACH);
    }
  }

  fs::path D() const { return root_ / "P" / "1.0.0.0"; }
  fs::path Exe() const { return D() / "morvex-service"; }
  fs::path LogFile() const { return D() / "log" / "morvex_pellon_main.log"; }
  std::string Bin(const std::string& tool) const { return (root_ / "bin" / tool).string(); }
  void SetRunlevel(const std::string& output) {
    ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(Bin("runlevel"),
                                                      "#!/bin/sh\necho \"" + output + "\"\n"));
  }

  std::map<std::string, std::string> Env(bool withHost = true) const {
    std::map<std::string, std::string> env = {
        {"PATH", (root_ / "bin").string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:"
                                            "/sbin:/bin"},
        {"TMPDIR", (root_ / "tmp").string()},
        {"MORVEX_PELLON_METADATA_ADDRESS", metadata_.Address()},
        {"MORVEX_PELLON_CERT_PATH", (root_ / "ca.pem").string()},
        // Server discovery beyond the environment stays on loopback: names under
        // "localhost" resolve to it, and port 1 answers nothing.
        {"MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX", ".axt.localhost:1"},
        {"MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DASH", "-axt.localhost:1"},
        {"MORVEX_PELLON_PUBLIC_DOMAIN_SUFFIX_DOT", ".axt.localhost:1"},
    };
    if (withHost) env["MORVEX_PELLON_SERVER_HOST"] = server_->HostPort();
    return env;
  }
  std::unique_ptr<Agent> StartAgent(bool withHost = true) {
    return std::make_unique<Agent>(Exe(), root_, Env(withHost), root_ / "console");
  }

  std::string Log() const { return ReadAll(LogFile()); }
  bool WaitForLog(const std::string& piece) const {
    return WaitUntil([&] { return Log().find(piece) != std::string::npos; });
  }
  // The metrics events posted so far, parsed.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->RequestsTo("/tarsk/api/metrics")) {
      out.push_back(nlohmann::json::parse(r.body, nullptr, false));
    }
    return out;
  }
  bool WaitForEvent(const std::string& eventId) const {
    return WaitUntil([&] {
      for (const auto& e : Events()) {
        if (e.is_object() && e.value("eventId", "") == eventId) return true;
      }
      return false;
    });
  }
  nlohmann::json EventOf(const std::string& eventId) const {
    for (const auto& e : Events()) {
      if (e.is_object() && e.value("eventId", "") == eventId) return e;
    }
    return nullptr;
  }
  static nlohmann::json Keywords(const nlohmann::json& event) {
    return nlohmann::json::parse(event.value("keywords", ""), nullptr, false);
  }
  std::vector<std::string> CallPaths() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) {
      std::string what = r.method + " " + r.path;
      if (r.path == "/tarsk/api/metrics") {
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        what += " " + (j.is_object() ? j.value("eventId", "") : std::string("?"));
      }
      out.push_back(what);
    }
    return out;
  }

  static std::string* skipReason_;
  fs::path root_;
  metadata::FakeMetadataService metadata_;
  std::unique_ptr<server::FakeServer> server_;
};

std::string* StartupE2ETest::skipReason_ = nullptr;

TEST_F(StartupE2ETest, StartsFindsItsServerReportsAndStopsOnSigterm) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log() << ReadAll(root_ / "console");
  ASSERT_TRUE(WaitForEvent("agent.startup")) << Log();

  // The start-up event of a cold start, and the calls the server has seen so far.
  nlohmann::json startup = EventOf("agent.startup");
  EXPECT_EQ(startup["category"], "STARTUP");
  EXPECT_EQ(startup["eventLevel"], "INFO");
  EXPECT_EQ(Keywords(startup)["type"], "cold start");
  EXPECT_TRUE(Keywords(startup).contains("osName"));
  EXPECT_EQ(CallPaths(), std::vector<std::string>{"POST /tarsk/api/metrics agent.startup"});

  // The lock, the pid file and the redirected standard streams.
  EXPECT_EQ(ReadAll("/var/tmp/morvex-service.pid"), std::to_string(agent->Pid()));
  struct stat st {};
  ASSERT_EQ(::stat("/var/tmp/morvex-service.pid", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::is_regular_file(root_ / "tmp" / "MorvexPellonClientSingleLock.lock"));
  EXPECT_EQ(ReadAll(D() / "log" / "morvex-service.out"), "Started successfully\n");
  EXPECT_EQ(ReadAll(D() / "log" / "morvex-service.err"), "Agent check point\n");

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  nlohmann::json stopped = EventOf("agent.stopped");
  ASSERT_TRUE(stopped.is_object()) << Log();
  EXPECT_EQ(stopped["category"], "STOPPED");
  EXPECT_EQ(Keywords(stopped), nlohmann::json({{"reason", "unknown"}}));
  EXPECT_EQ(CallPaths(), (std::vector<std::string>{"POST /tarsk/api/metrics agent.startup",
                                                   "POST /tarsk/api/metrics agent.stopped"}));
  std::string log = Log();
  size_t stopping = log.find("msg=\"Stopping ......\"");
  ASSERT_NE(stopping, std::string::npos);
  EXPECT_NE(log.find("msg=Stopped", stopping), std::string::npos);

  // A second start without reboot is no cold start.
  server_->ClearRequests();
  auto again = StartAgent();
  ASSERT_TRUE(WaitForEvent("agent.startup")) << Log();
  EXPECT_EQ(Keywords(EventOf("agent.startup"))["type"], "not cold start");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

TEST_F(StartupE2ETest, SigtermWhileWaitingForTheServerHostStopsQuietly) {
  auto agent = StartAgent(/*withHost=*/false);
  ASSERT_TRUE(WaitForLog("GET_HOST_ERROR")) << Log();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  std::string log = Log();
  size_t stopping = log.find("msg=\"Stopping ......\"");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("msg=Stopped", stopping), std::string::npos);
  EXPECT_EQ(log.find("Started successfully"), std::string::npos);
  EXPECT_TRUE(server_->Requests().empty()) << "no event";
}

TEST_F(StartupE2ETest, SecondInstanceEndsWithStatus1) {
  auto first = StartAgent();
  ASSERT_TRUE(WaitForLog("Started successfully")) << Log();
  auto second = StartAgent();
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(
      Log().find("level=fatal msg=\"another instance of the app is already running, exiting\""),
      std::string::npos)
      << Log();
  EXPECT_EQ(ReadAll("/var/tmp/morvex-service.pid"), std::to_string(first->Pid()));
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(StartupE2ETest, CrashTextOfThePreviousRunIsReportedAsTheLastPanic) {
  fs::create_directories(D() / "log");
  const fs::path err = D() / "log" / "morvex-service.err";
  std::ofstream(err) << "Agent check point\n"
                     << "panic: runtime error: invalid memory address\n\n"
                     << "goroutine 1 [running]:\nmain.main()\n";
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForEvent("agent.last.panic")) << Log();
  nlohmann::json panic = EventOf("agent.last.panic");
  EXPECT_EQ(panic["category"], "PANIC");
  nlohmann::json kw = Keywords(panic);
  EXPECT_EQ(kw["panicInfo"],
            "panic: runtime error: invalid memory address\ngoroutine 1 [running]:\nmain.main()\n");
  EXPECT_TRUE(LooksLikeLocalTime(kw.value("panicTime", ""))) << kw.dump();
  ASSERT_TRUE(WaitForLog("Started successfully"));
  EXPECT_EQ(ReadAll(err), "Agent check point\n") << "emptied, then the check point";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(StartupE2ETest, StopDoesNotWaitForASlowServerAndTellsAShutdown) {
  SetRunlevel("N 0");
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForEvent("agent.startup")) << Log();
  // The stop report is read at once but answered long after the agent's bound.
  server_->SetReply("POST", "/tarsk/api/metrics", server::Reply(200, "", {}, 120s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << "ends well before the server answers";
  nlohmann::json stopped = EventOf("agent.stopped");
  ASSERT_TRUE(stopped.is_object()) << Log();
  EXPECT_EQ(Keywords(stopped), nlohmann::json({{"reason", "shutdown"}}));
}

}  // namespace
}  // namespace morvex::startup
