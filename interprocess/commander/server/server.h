// Package server (commander protocol): the agent's PellonAgent service, through which
// commanders register and deliver their submissions' output and final status. It reaches
// the commander registry and the running submissions through hooks the agent installs.
// Depends on base, common/log, interprocess/commander, the commander client and the bus's
// buses and server; gRPC stays in the .cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "interprocess/commander/client/client.h"
#include "interprocess/messagebus/server/server.h"

namespace morvex::commander::server {

// The API version the agent speaks.
inline constexpr const char* kApiVersion = "v1";

// A commander whose start or attach waits for its registration.
class PendingCommander {
 public:
  virtual ~PendingCommander() = default;
  // Dials the commander's endpoint (within 5 s) and keeps the new client as its current
  // one; a CommanderError on failure.
  virtual base::Result<std::shared_ptr<client::CommanderClient>> CreateClient(
      const std::string& protocol, const std::string& path) = 0;
  // Ends the waiting start or attach of the handshake with this token.
  virtual void HandShakeDone(const std::string& token) = 0;
};

// A running submission of a commander task.
class Submission {
 public:
  virtual ~Submission() = default;
  virtual void WriteOutput(const std::string& output) = 0;
  // The first final status counts; taskError is a CommanderError when the commander sent one.
  virtual void SetFinalStatus(int exitCode, int taskStatus,
                              std::optional<base::Error> taskError) = 0;
};

// The commander named pluginName whose pending handshake token is token, or the registry's
// error ("commander's handshake not found", "commander's handshake not match", "commander
// not found"). Must not wait for the registry's lock: a start or attach holds it while it
// waits for this call.
using CommanderLookup = std::function<base::Result<std::shared_ptr<PendingCommander>>(
    const std::string& pluginName, const std::string& token)>;
// The running submission, or "submission not exist" (or "type convert failed").
using SubmissionLookup =
    std::function<base::Result<std::shared_ptr<Submission>>(const std::string& submissionId)>;

// Until set (or when set to nothing): "commander's handshake not found".
void SetCommanderLookup(CommanderLookup lookup);
// Until set (or when set to nothing): "submission not exist".
void SetSubmissionLookup(SubmissionLookup lookup);

// The registrar of the service commander.PellonAgent: RegisterCommander,
// WriteSubmissionOutput and FinalizeSubmissionStatus, logging with role = "server". Every
// failure is a reply with status 1, never a failed call.
void RegisterPellonAgentServer(messagebus::server::Registry& registry);

}  // namespace morvex::commander::server
