// Runs the built morvex-service from a temporary install tree in its register and
// deregister modes against the fake management server and the fake metadata service, with a
// "morvex-service" double first on PATH that records the restart.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/metadata/fake_metadata.h"
#include "testing/process/run_program.h"
#include "testing/server/fake_server.h"

extern char** environ;

namespace {

namespace server = morvex::server;
namespace metadata = morvex::metadata;

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kService = MORVEX_SERVICE_PATH;
constexpr const char* kRegisterPath = "/tarsk/api/instance/register";
constexpr const char* kDeregisterPath = "/tarsk/api/instance/deregister";
constexpr const char* kMetricsPath = "/tarsk/api/metrics";
constexpr const char* kCode = "E2E-ACTIVATION-CODE";

using Outcome = morvex::testing_process::Outcome;

bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HybridE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Beside the build, so the program can be linked into the tree rather than copied.
    fs::path base = fs::path(kService).parent_path();
    std::string tmpl = (base / "hybrid-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    version_ = root_ / "1.0.0.1";
    fs::create_directories(version_);
    fs::create_directories(root_ / "bin");
    std::error_code ec;
    fs::create_hard_link(kService, version_ / "morvex-service", ec);
    if (ec) fs::copy_file(kService, version_ / "morvex-service");
    std::ofstream(root_ / "ca.pem") << server_.CA().CertPem();
    fs::path dbl = root_ / "bin" / "morvex-service";
    std::ofstream(dbl) << "#!/bin/sh\necho \"$@\" >> \"" << (root_ / "restarts").string() << "\"\n";
    fs::permissions(dbl, fs::perms::owner_all);

    md_.SetBody("/latest/meta-data/instance-id", "i-e2e");
    server_.SetReply("POST", kMetricsPath, {200, "{}"});
    server_.SetReply("POST", kRegisterPath, {200, R"({"code":200,"instanceId":"mi-e2e"})"});
    server_.SetReply("POST", kDeregisterPath, {200, R"({"code":200})"});
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome Run(const std::vector<std::string>& args,
              const std::function<void(pid_t)>& started = {}) {
    std::vector<std::string> envText = morvex::testing_process::CurrentEnvironmentWithout(
        {"COMP_LINE=", "COMP_POINT=", "MORVEX_PELLON_", "PATH="});
    const char* path = std::getenv("PATH");
    envText.push_back("PATH=" + (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    envText.push_back("MORVEX_PELLON_SERVER_HOST=" + server_.HostPort());
    envText.push_back("MORVEX_PELLON_CERT_PATH=" + (root_ / "ca.pem").string());
    envText.push_back("MORVEX_PELLON_METADATA_ADDRESS=" + md_.Address());
    return morvex::testing_process::RunProgram((version_ / "morvex-service").string(), args,
                                               envText, started);
  }

  Outcome Register() {
    return Run({"--register", "-R", "cn-test", "-C", kCode, "-I", "act-1", "-N", "box-1", "-m",
                "vpc", "-T", "env=test", "-T", "team=a"});
  }
  std::vector<std::string> HybridEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(root_ / "hybrid")) return names;
    for (const auto& e : fs::directory_iterator(root_ / "hybrid")) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  unsigned Mode(const std::string& name) const {
    struct stat st;
    if (::stat((root_ / "hybrid" / name).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  size_t Events(const std::string& id) const {
    size_t n = 0;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      auto doc = json::parse(r.body, nullptr, false);
      if (!doc.is_discarded() && doc.value("eventId", "") == id) ++n;
    }
    return n;
  }
  std::string LogText() const { return ReadFile(version_ / "log" / "morvex_pellon_main.log"); }

  fs::path root_;
  fs::path version_;
  server::FakeServer server_;
  metadata::FakeMetadataService md_;
};

TEST_F(HybridE2ETest, RegisterThenDeregister) {
  Outcome reg = Register();
  EXPECT_EQ(reg.status, 0) << reg.out << reg.err;
  EXPECT_EQ(reg.out, "register ok\ninstance id: mi-e2e\nrestart service\n");

  auto requests = server_.RequestsTo(kRegisterPath);
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].HeaderValue("X-Client-Instance-ID"), "i-e2e");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json; charset=utf-8");
  json body = json::parse(requests[0].body);
  EXPECT_EQ(body["activationCode"], kCode);
  EXPECT_EQ(body["regionId"], "cn-test");
  EXPECT_EQ(body["activationId"], "act-1");
  EXPECT_EQ(body["instanceName"], "box-1");
  EXPECT_EQ(body["osType"], "linux");
  EXPECT_EQ(body["tag"],
            json::parse(R"([{"key":"env","value":"test"},{"key":"team","value":"a"}])"));
  const std::string fingerprint = body["fingerprint"];
  EXPECT_THAT(fingerprint, MatchesRegex("001_[0-9a-f]{32}"));
  EXPECT_FALSE(body["publicKey"].get<std::string>().empty());

  EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash", "instance-id", "machine-id",
                                           "network-mode", "pri-key", "pub-key", "region-id"));
  for (const auto& name : HybridEntries()) EXPECT_EQ(Mode(name), 0600u) << name;
  EXPECT_EQ(ReadFile(root_ / "hybrid" / "instance-id"), "mi-e2e");
  EXPECT_EQ(ReadFile(root_ / "hybrid" / "machine-id"), fingerprint);
  EXPECT_EQ(ReadFile(root_ / "hybrid" / "network-mode"), "vpc");
  EXPECT_THAT(ReadFile(root_ / "hybrid" / "pri-key"),
              StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(ReadFile(root_ / "restarts"), "--stop\n--start\n");
  EXPECT_EQ(Events("agent.hybrid.register"), 1u);
  EXPECT_THAT(LogText(), HasSubstr("register service url: https://" + server_.HostPort()));
  EXPECT_THAT(LogText(), Not(HasSubstr(kCode)));

  // Registered already: refused, nothing sent.
  server_.ClearRequests();
  Outcome again = Register();
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "error, agent already register, deregister first\n");
  EXPECT_THAT(server_.RequestsTo(kRegisterPath), IsEmpty());

  // Deregistration, signed with the registered key.
  Outcome dereg = Run({"--deregister"});
  EXPECT_EQ(dereg.status, 0) << dereg.out << dereg.err;
  EXPECT_EQ(dereg.out, "unregister ok\nrestart service\n");
  auto deregs = server_.RequestsTo(kDeregisterPath);
  ASSERT_THAT(deregs, SizeIs(1));
  EXPECT_EQ(deregs[0].HeaderValue("x-vyq-instance-id"), "mi-e2e");
  EXPECT_FALSE(deregs[0].HeaderValue("x-vyq-signature").empty());
  EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash"));
  EXPECT_EQ(ReadFile(root_ / "restarts"), "--stop\n--start\n--stop\n--start\n");
  EXPECT_TRUE(WaitFor([&] { return Events("agent.hybrid.unregister") == 1; }));

  // Nothing left to deregister.
  server_.ClearRequests();
  Outcome none = Run({"-u"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "There's no need to unregister it, as it is not a hybrid instance.\n");
  EXPECT_THAT(server_.Requests(), IsEmpty());

  // The same machine registers again with the same fingerprint.
  Outcome back = Register();
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  ASSERT_THAT(server_.RequestsTo(kRegisterPath), SizeIs(1));
  EXPECT_EQ(json::parse(server_.RequestsTo(kRegisterPath)[0].body)["fingerprint"], fingerprint);
}

TEST_F(HybridE2ETest, FailingRegistrations) {
  struct Case {
    const char* name;
    std::vector<server::Reply> replies;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"error status", {{503, "busy"}}, "Register failed:  unexpected HTTP(S) status code 503\n"},
      {"registration disabled",
       {{200, R"({"code":403,"errCode":"fyx_registration_disabled"})"}},
       "The FYX instance is forbidden from registering as a managed instance.\n"},
      {"duplicate fingerprint twice",
       {{200, R"({"code":409,"errCode":"fingerprint_duplicate","errMsg":"dup"})"}},
       "Fingerprint is duplicated and needs to be regenerated\n"
       "Register failed:  <nil> {409  fingerprint_duplicate dup}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "hybrid");
    server_.ClearRequests();
    server_.SetReply("POST", kRegisterPath, c.replies[0]);
    Outcome o = Register();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash"));
    EXPECT_FALSE(fs::exists(root_ / "restarts"));
    EXPECT_EQ(Events("agent.hybrid.register"), 0u);
  }

  // An invalid tag ends the run before any request.
  server_.ClearRequests();
  Outcome tag = Run({"--register", "-R", "cn-test", "--tag", "a=b=c"});
  EXPECT_EQ(tag.status, 1);
  EXPECT_EQ(tag.out, "Invalid tag: a=b=c\n");
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(HybridE2ETest, ABadRegionEndsTheRegistrationBeforeAnythingIsMadeOrSent) {
  for (const std::string& region :
       std::vector<std::string>{"../evil", "cn test", "", std::string(64, 'a')}) {
    SCOPED_TRACE(region);
    server_.ClearRequests();
    Outcome o = Run({"--register", "-R", region, "-C", kCode, "-I", "act-1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, StartsWith("Register failed:  invalid region id "));
    EXPECT_THAT(server_.Requests(), IsEmpty());
    EXPECT_THAT(HybridEntries(), IsEmpty()) << "no key, no fingerprint, no identity";
  }
}

// The registration is killed at moments spread over its whole run and right after each of
// the identity files lands: whatever is left is either the whole set or a set without
// "instance-id" (not registered), and a new registration then succeeds.
TEST_F(HybridE2ETest, AKilledRegistrationLeavesAWholeSetOrNoInstanceId) {
  const std::vector<std::string> kSet = {"instance-id", "machine-id", "network-mode",
                                         "pri-key",     "pub-key",    "region-id"};
  auto present = [&] {
    std::vector<std::string> names;
    for (const auto& n : kSet) {
      if (fs::exists(root_ / "hybrid" / n)) names.push_back(n);
    }
    return names;
  };
  // Kills pid at the afterFile-th identity file put in place (0: after delay).
  auto killer = [&](pid_t pid, int afterFile, std::chrono::milliseconds delay) {
    return std::thread([this, pid, afterFile, delay] {
      int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ::inotify_add_watch(fd, (root_ / "hybrid").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
      auto deadline =
          std::chrono::steady_clock::now() + (afterFile > 0 ? std::chrono::seconds(60) : delay);
      int seen = 0;
      while (std::chrono::steady_clock::now() < deadline && ::kill(pid, 0) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        alignas(inotify_event) char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + off);
          std::string name = ev->len > 0 ? ev->name : "";
          if (afterFile > 0 && name != "hardwareHash" && !name.empty() && name[0] != '.' &&
              ++seen == afterFile) {
            ::kill(pid, SIGKILL);
            ::close(fd);
            return;
          }
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      ::kill(pid, SIGKILL);
      ::close(fd);
    });
  };

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 600);
  std::vector<std::pair<int, int>> rounds;  // (after file, delay ms)
  for (int k = 1; k <= 6; ++k) rounds.push_back({k, 0});
  for (int i = 0; i < 8; ++i) rounds.push_back({0, moment(rng)});
  for (const auto& [afterFile, delayMs] : rounds) {
    SCOPED_TRACE("after file " + std::to_string(afterFile) + ", delay " + std::to_string(delayMs) +
                 " ms");
    fs::remove_all(root_ / "hybrid");
    fs::create_directories(root_ / "hybrid");
    std::thread watch;
    Outcome killed = Run({"--register", "-R", "cn-test", "-C", kCode, "-m", "vpc"}, [&](pid_t pid) {
      watch = killer(pid, afterFile, std::chrono::milliseconds(delayMs));
    });
    watch.join();
    std::vector<std::string> left = present();
    bool whole = left == kSet;
    EXPECT_TRUE(whole || !fs::exists(root_ / "hybrid" / "instance-id"))
        << "left: " << ::testing::PrintToString(left) << " status " << killed.status;
    if (whole) {
      EXPECT_EQ(ReadFile(root_ / "hybrid" / "instance-id"), "mi-e2e");
      continue;
    }
    Outcome again = Register();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(present(), kSet);
    EXPECT_THAT(HybridEntries(), ElementsAre("hardwareHash", "instance-id", "machine-id",
                                             "network-mode", "pri-key", "pub-key", "region-id"))
        << "temporaries of the killed run are gone";
  }
}

TEST_F(HybridE2ETest, AFailedDeregistrationKeepsTheRegistration) {
  ASSERT_EQ(Register().status, 0);
  server_.SetReply("POST", kDeregisterPath, {200, R"({"code":500})"});
  Outcome o = Run({"--deregister"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "unregister failed\n{\"code\":500}\n");
  EXPECT_EQ(ReadFile(root_ / "hybrid" / "instance-id"), "mi-e2e");
  EXPECT_EQ(ReadFile(root_ / "restarts"), "--stop\n--start\n") << "no restart after a failure";
}

}  // namespace
