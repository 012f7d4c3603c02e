// What the start-up sequence asks of the other subsystems, one small interface each. Until a
// subsystem is built, DefaultSubsystems() holds a stand-in for it (standins.cpp); wiring the
// real one is one line there.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::startup {

// Server access and instance identity: server discovery, fingerprint.
class ServerAccess {
 public:
  virtual ~ServerAccess() = default;
  // Installs the agent's special-region check into server discovery; called before the
  // first request for the server domain.
  virtual void InstallRegionCheck() = 0;
  // The server's host name, kept once found; empty while no provider answers.
  virtual std::string GetServerHost() = 0;
  // Migrates the managed-instance fingerprint.
  virtual void CheckFingerprint() = 0;
};

// Metrics events. Keywords are key, value, key, value, ...
class Events {
 public:
  virtual ~Events() = default;
  // "agent.startup", sent in the background.
  virtual void ReportStartup(const std::vector<std::string>& keywords) = 0;
  // "agent.stopped", sent on the calling thread.
  virtual void ReportStoppedSync(const std::vector<std::string>& keywords) = 0;
  // "agent.last.panic", sent in the background.
  virtual void ReportLastPanic(const std::vector<std::string>& keywords) = 0;
};

// Task engine.
class TaskEngine {
 public:
  virtual ~TaskEngine() = default;
  // Raises the fetching-enabled flag (nothing lowers it).
  virtual void EnableFetching() = 0;
  // Whether a fetch has already taken the start-up fetch along.
  virtual bool StartupFetched() = 0;
  virtual int Fetch(bool fromKick, const std::string& taskId, int taskType) = 0;
};

// Notification channels, heart-beat and client reports.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual void TryStartGshellChannel() = 0;
  virtual void StartChannelMgr() = 0;
  virtual void OnNetworkRecover() = 0;
  virtual void RegisterActionWhenNetRecover(
      const std::map<std::string, std::function<void()>>& actions) = 0;
  virtual base::Result<void> InitHeartbeatTimer() = 0;
  virtual void PingwithRetries(int attempts) = 0;
  // The process's crash handler: sends an "AgentPanic" client report, then writes the
  // fatal line "panic: <failure>\n\n<stack>", which ends the process with status 1.
  virtual void LogAndReportPanic(const std::string& failure, const std::string& stack) = 0;
  // The same report marked as ignored, then an error line; the process goes on.
  virtual void LogAndReportIgnorePanic(const std::string& failure, const std::string& stack) = 0;
};

// Plug-ins and commanders.
class Commanders {
 public:
  virtual ~Commanders() = default;
  // An empty name loads every installed commander.
  virtual void InitCommanderManager(const std::string& name) = 0;
  virtual void InitPluginCheckTimer() = 0;
};

// Local IPC services and key store.
class LocalIpc {
 public:
  virtual ~LocalIpc() = default;
  // The key store's expiry timer.
  virtual void InitKeyStore() = 0;
  // Listens on the central endpoint (a stale socket file removed first) and serves the
  // crypt, commander and configure services; a failure to listen is only logged. Called on
  // a task of its own.
  virtual void ListenAndServe() = 0;
};

// Self-update and self-monitoring.
class SelfUpdate {
 public:
  virtual ~SelfUpdate() = default;
  virtual base::Result<void> SafeBootstrapUpdate(std::chrono::seconds preparation,
                                                 std::chrono::seconds longestDownload) = 0;
  virtual base::Result<void> InitCheckUpdateTimer() = 0;
  virtual void ReportLastOsPanic() = 0;
  virtual base::Result<void> CheckKdumpTimer() = 0;
  virtual void StartSelfKillMon() = 0;
};

// Inventory and state configurations.
class StateManager {
 public:
  virtual ~StateManager() = default;
  virtual base::Result<void> InitStateManagerTimer() = 0;
};

struct Subsystems {
  std::shared_ptr<ServerAccess> server;
  std::shared_ptr<Events> events;
  std::shared_ptr<TaskEngine> tasks;
  std::shared_ptr<Channels> channels;
  std::shared_ptr<Commanders> commanders;
  std::shared_ptr<LocalIpc> ipc;
  std::shared_ptr<SelfUpdate> update;
  std::shared_ptr<StateManager> state;
};

// What the agent runs with: the real subsystems where they exist, else the stand-ins.
Subsystems DefaultSubsystems();

}  // namespace morvex::startup
