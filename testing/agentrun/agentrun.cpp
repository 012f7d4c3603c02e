#include "testing/agentrun/agentrun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "testing/initdoubles/initdoubles.h"

namespace morvex::agentrun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ServiceBinary() {
  const char* other = std::getenv("MORVEX_SERVICE_BINARY");
  return other != nullptr && *other != '\0' ? other : MORVEX_SERVICE_PATH;
}

}  // namespace

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Agent::Agent(const fs::path& exe, const fs::path& cwd,
             const std::map<std::string, std::string>& env, const fs::path& console) {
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

Agent::~Agent() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Agent::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Agent::Wait(std::chrono::milliseconds limit) {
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

std::string* AgentTest::skipReason_ = nullptr;

void AgentTest::SetUpTestSuite() {
  // Before any thread starts: the namespace cannot be entered afterwards.
  auto entered = initdoubles::EnterPrivateMountNamespace();
  if (!entered) skipReason_ = new std::string(entered.error().Message());
}

void AgentTest::SetUp() {
  if (skipReason_ != nullptr) GTEST_SKIP() << "needs a private mount namespace: " << *skipReason_;
  // The pid file's directory, the shared-memory flags, and the system directory below which
  // the inventory keeps its content hashes: fresh for each run, the machine's own untouched.
  for (const char* dir : {"/var/tmp", "/dev/shm", "/usr/local/share"}) {
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0) << dir;
  }
  static int counter = 0;
  root_ = fs::path(testing::TempDir()) /
          ("agent_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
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

  // The agent reaches one host and port over both schemes (heart-beats start on http).
  server_ = std::make_unique<server::FakeServer>(server::ServerOptions{.alsoPlain = true});
  server_->SetReply("GET", "/tarsk/api/heart-beat",
                    server::Reply(200, R"({"nextInterval": 60000})"));
  server_->SetReply("POST", "/tarsk/api/metrics", server::Reply(200));
  server_->SetReply("POST", "/tarsk/api/v1/task/list", server::Reply(200, R"({"run": []})"));
  server_->EnableWebSocket("/tarsk/notify_server");
  std::ofstream(root_ / "ca.pem") << server_->CA().CertPem();
}

void AgentTest::TearDown() {
  server_.reset();
  if (!root_.empty()) fs::remove_all(root_);
  if (skipReason_ == nullptr) {
    ::umount2("/usr/local/share", MNT_DETACH);
    ::umount2("/dev/shm", MNT_DETACH);
    ::umount2("/var/tmp", MNT_DETACH);
  }
}

void AgentTest::SetRunlevel(const std::string& output) {
  ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(Bin("runlevel"),
                                                    "#!/bin/sh\necho \"" + output + "\"\n"));
}

void AgentTest::InstallPluginManager() {
#ifdef VYQ_PLUGIN_MANAGER_PATH
  const fs::path program = D() / "vyq-plugin-manager";
  fs::copy_file(VYQ_PLUGIN_MANAGER_PATH, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms(0755));
  fs::remove(Bin("vyq-plugin-manager"));
  fs::create_symlink(program, Bin("vyq-plugin-manager"));
#else
  GTEST_FAIL() << "the plug-in manager program is not built";
#endif
}

std::map<std::string, std::string> AgentTest::Env(bool withHost) const {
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

std::unique_ptr<Agent> AgentTest::StartAgent(bool withHost) {
  return std::make_unique<Agent>(Exe(), root_, Env(withHost), root_ / "console");
}

bool AgentTest::WaitForLog(const std::string& piece) const {
  return WaitUntil([&] { return Log().find(piece) != std::string::npos; });
}

std::vector<nlohmann::json> AgentTest::Events() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : server_->RequestsTo("/tarsk/api/metrics")) {
    out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  }
  return out;
}

bool AgentTest::WaitForEvent(const std::string& eventId) const {
  return WaitUntil([&] { return EventOf(eventId).is_object(); });
}

nlohmann::json AgentTest::EventOf(const std::string& eventId) const {
  for (const auto& e : Events()) {
    if (e.is_object() && e.value("eventId", "") == eventId) return e;
  }
  return nullptr;
}

nlohmann::json AgentTest::Keywords(const nlohmann::json& event) {
  return nlohmann::json::parse(event.value("keywords", ""), nullptr, false);
}

std::vector<std::string> AgentTest::CallPaths() const {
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

}  // namespace morvex::agentrun
