// Package client (commander protocol): the agent's side of one commander's Commander
// service, with the commander's failures as CommanderErrors. Depends on base, common/log,
// interprocess/commander and the bus's client; gRPC stays in the .cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/log/log.h"

namespace grpc {
class Channel;
}

namespace morvex::commander::client {

// A reply's status: 0 and "OK" on success.
struct RespStatus {
  int32_t statusCode = 0;
  std::string errMessage;
};

struct ConnectFromAgentReply {
  RespStatus status;
  std::string apiVersion;
};

// The connection to one commander's endpoint. The calls that return a CommanderError map
// a transport failure to "IpcError.RequestError: request fail, <error>", then (pre-check,
// prepare and submit only) a taskError in the reply to itself, then a non-zero status to
// "IpcError.RequestError: response status no-zero, <errMessage>". Each logs
// "Request <method>" first; none logs a password or script.
class CommanderClient {
 public:
  explicit CommanderClient(std::shared_ptr<grpc::Channel> channel);
  ~CommanderClient();
  CommanderClient(const CommanderClient&) = delete;
  CommanderClient& operator=(const CommanderClient&) = delete;

  // The reply, or the transport error as it is.
  base::Result<ConnectFromAgentReply> ConnectFromAgent(const log::FieldLogger& logger,
                                                       const base::Context& ctx,
                                                       const std::string& supportedApiVersion);
  // The extra report parameters. The annotations go as a JSON object with sorted keys; one
  // that cannot be written (text that is not UTF-8) fails the call before it is made.
  base::Result<std::string> PreCheckScript(const log::FieldLogger& logger, const base::Context& ctx,
                                           const std::string& submissionId,
                                           const std::string& commandType, int64_t timeout,
                                           const std::string& workingDir,
                                           const std::string& userName, const std::string& password,
                                           const std::map<std::string, std::string>& annotation);
  base::Result<void> PrepareScript(const log::FieldLogger& logger, const base::Context& ctx,
                                   const std::string& submissionId, const std::string& content);
  base::Result<void> SubmitScript(const log::FieldLogger& logger, const base::Context& ctx,
                                  const std::string& submissionId);
  base::Result<void> CancelSubmitted(const log::FieldLogger& logger, const base::Context& ctx,
                                     const std::string& submissionId);
  base::Result<void> CleanUpSubmitted(const log::FieldLogger& logger, const base::Context& ctx,
                                      const std::string& submissionId);
  base::Result<void> DisposeSubmission(const log::FieldLogger& logger, const base::Context& ctx,
                                       const std::string& submissionId);
  // The reply's status, or the transport error as it is.
  base::Result<RespStatus> Ping(const base::Context& ctx);

  // The connection, for callers that use the generated client themselves.
  std::shared_ptr<grpc::Channel> Connection() const;
  // Drops the connection; every later call fails as a transport failure.
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// "rpc error: code = <name> desc = <message>": the text of a failed call.
std::string TransportErrorText(int code, const std::string& message);

}  // namespace morvex::commander::client
