// Package agentrun (test only): the real morvex-service end to end. A fixture puts the
// program into a temporary install tree with its own TMPDIR, inside a private mount
// namespace whose /var/tmp (the pid file) and /dev/shm (the cold-start flag) are fresh
// memory file systems, and runs it against the fake management server and metadata
// service. Needs root; the fixture skips its tests elsewhere. MORVEX_SERVICE_BINARY names
// another program to run in the place of the one the test was built with.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::agentrun {

inline constexpr std::chrono::seconds kDeadline{30};

std::string ReadAll(const std::filesystem::path& path);

// Polls pred every 20 ms until it holds (true) or the limit has passed (false).
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kDeadline);

// One agent process, started without arguments (service mode), its standard input from
// /dev/null and its output appended to `console`. Killed when destroyed while it runs.
class Agent {
 public:
  Agent(const std::filesystem::path& exe, const std::filesystem::path& cwd,
        const std::map<std::string, std::string>& env, const std::filesystem::path& console);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (128 + the signal for a killed one) once the process has ended, or
  // nothing at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds limit = kDeadline);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The fixture: a fresh install tree root/P/1.0.0.0 with the program, root/tmp as TMPDIR,
// root/bin first on PATH (tool doubles: no systemd, run level "N 5"), a fake server on one
// port for https and http whose metrics path, task list (an empty list) and heart-beat
// (next in 60 s) answer 200 and whose notification web socket "/tarsk/notify_server"
// accepts the agent, and a fake metadata service.
class AgentTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();

 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path D() const { return root_ / "P" / "1.0.0.0"; }
  std::filesystem::path Exe() const { return D() / "morvex-service"; }
  std::filesystem::path LogFile() const { return D() / "log" / "morvex_pellon_main.log"; }
  std::string Bin(const std::string& tool) const { return (root_ / "bin" / tool).string(); }
  void SetRunlevel(const std::string& output);
  // Puts the plug-in manager program built beside the agent into D, found first on the
  // agent's PATH (a link in root/bin).
  void InstallPluginManager();

  std::map<std::string, std::string> Env(bool withHost = true) const;
  std::unique_ptr<Agent> StartAgent(bool withHost = true);

  std::string Log() const { return ReadAll(LogFile()); }
  bool WaitForLog(const std::string& piece) const;
  // The metrics events posted so far, parsed.
  std::vector<nlohmann::json> Events() const;
  bool WaitForEvent(const std::string& eventId) const;
  nlohmann::json EventOf(const std::string& eventId) const;
  static nlohmann::json Keywords(const nlohmann::json& event);
  // "METHOD path" of every request so far (metrics posts with their event id), in order.
  std::vector<std::string> CallPaths() const;

  static std::string* skipReason_;
  std::filesystem::path root_;
  metadata::FakeMetadataService metadata_;
  std::unique_ptr<server::FakeServer> server_;
};

}  // namespace morvex::agentrun
