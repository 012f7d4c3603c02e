// One commander plug-in as the agent sees it: its settings, its process (started here or
// found running from an earlier start), the handshake that ends a start or an attach, the
// client through which tasks reach it, and what happens when its process ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "common/log/log.h"
#include "interprocess/commander/client/client.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/messagebus/buses/buses.h"

namespace morvex::commandermanager {

using commander::client::CommanderClient;

// One loaded commander's settings; read-only after loading.
struct CommanderConfig {
  std::string CommanderName;
  std::string CmdPath;  // the executable
  std::string PidFile;  // where the commander writes its pid
  messagebus::buses::Endpoint Endpoint;
  std::string Version;
  std::string ApiVersion;  // recorded, not consulted
  // From process start to completed handshake.
  std::chrono::milliseconds StartTimeout{std::chrono::seconds(5)};
  // The Handshake call and the wait for the registration together.
  std::chrono::milliseconds AttachTimeout{std::chrono::seconds(5)};
  // Each dial of a commander endpoint.
  std::chrono::milliseconds DialTimeout{std::chrono::seconds(5)};
};

// Shared: the manager's table, the registration handler and the tasks watching the process
// each hold it, so none of them outlives it.
class Commander final : public commander::server::PendingCommander,
                        public std::enable_shared_from_this<Commander> {
 public:
  static std::shared_ptr<Commander> NewCommander(CommanderConfig config);

  // Attaches to the live process named by the pid file, else starts a new one, and
  // completes the handshake with token. One start at a time. A CommanderError on failure.
  base::Result<void> Start(const std::string& token);

  // The current client, or "StartCommanderFailed.ClientNotCreated: client is nil".
  base::Result<std::shared_ptr<CommanderClient>> Client();
  // Dials the endpoint (DialTimeout) and makes the new client current, closing the old
  // one's connection; "StartCommanderFailed.CreateClientFailed: <dial error>" on failure.
  base::Result<std::shared_ptr<CommanderClient>> CreateClient(const std::string& protocol,
                                                              const std::string& path) override;
  // A client exists and answers Ping within 1 s.
  bool IsRunning();

  // Run once each time the process ends. Handlers must not register or remove handlers.
  void RegisterExitHandler(const std::string& name, std::function<void()> action);
  void DeRegisterExitHandler(const std::string& name);

  // Delivers the result of the pending handshake (none pending: nothing happens). Only the
  // first result of an attempt counts.
  void HandShakeDone(const std::string& token) override;

  const std::string& CmdPath() const { return config_.CmdPath; }
  const std::string& Version() const { return config_.Version; }
  const CommanderConfig& Config() const { return config_; }

  // One start or attach attempt's outcome (public for the implementation's helpers).
  struct Attempt;

 private:
  explicit Commander(CommanderConfig config);

  log::Entry Logger() const;
  void SetPidField(log::FieldValue pid);

  std::optional<pid_t> findLiveProcess();
  base::Result<void> startProcess(const std::string& token);
  base::Result<void> attachProcess(pid_t pid, const std::string& token);
  base::Result<void> handshake(const std::shared_ptr<CommanderClient>& client,
                               const std::string& token);
  std::shared_ptr<Attempt> BeginAttempt(const std::string& token);
  void EndAttempt();
  void onExit();

  const CommanderConfig config_;

  std::mutex l_;  // one start at a time

  mutable std::mutex loggerLock_;
  log::Entry logger_;

  std::mutex clientLock_;
  std::shared_ptr<CommanderClient> client_;

  std::mutex onExitLock_;
  std::map<std::string, std::function<void()>> exitFunc_;

  std::mutex handshakeDoneLock_;
  std::shared_ptr<Attempt> handshakeDone_;
  std::string handshakeToken_;
};

}  // namespace morvex::commandermanager
