#include "interprocess/commander/client/client.h"

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "interprocess/commander/commander_error.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/protos/commander.grpc.pb.h"

namespace morvex::commander::client {

struct CommanderClient::Impl {
  mutable std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<::commander::Commander::Stub> stub;

  std::shared_ptr<::commander::Commander::Stub> Stub() const {
    std::lock_guard lock(mu);
    return stub;
  }
};

namespace {

base::Error TransportError(const grpc::Status& status) {
  return base::Error(TransportErrorText(status.error_code(), status.error_message()));
}

base::Error IpcError(const std::string& message) {
  return NewCommanderError("IpcError", "RequestError", message);
}

// One unary call under ctx: the transport status, the reply filled in.
template <typename Req, typename Resp, typename Method>
grpc::Status Call(const CommanderClient::Impl& impl, const base::Context& ctx, Method method,
                  const Req& req, Resp* resp) {
  auto stub = impl.Stub();
  if (!stub) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "client is closed");
  grpc::ClientContext call;
  if (ctx.Deadline()) call.set_deadline(messagebus::client::SystemDeadline(ctx));
  return ((*stub).*method)(&call, req, resp);
}

// The mapping of a reply to a CommanderError, in its order.
template <typename Resp>
base::Result<void> Outcome(const grpc::Status& transport, const Resp& resp) {
  if (!transport.ok())
    return base::Fail(IpcError("request fail, " + TransportError(transport).Message()));
  if constexpr (requires { resp.taskerror(); }) {
    if (resp.has_taskerror()) {
      const auto& t = resp.taskerror();
      return base::Fail(NewCommanderError(t.errorcode(), t.errorsubcode(), t.errormessage()));
    }
  }
  if (resp.status().statuscode() != 0) {
    return base::Fail(IpcError("response status no-zero, " + resp.status().errmessage()));
  }
  return {};
}

template <typename Req, typename Resp, typename Method>
base::Result<void> SubmissionCall(const CommanderClient::Impl& impl, const log::FieldLogger& logger,
                                  const base::Context& ctx, const char* name, Method method,
                                  const std::string& submissionId) {
  logger.Info("Request ", name);
  Req req;
  req.set_submissionid(submissionId);
  Resp resp;
  grpc::Status status = Call(impl, ctx, method, req, &resp);
  return Outcome(status, resp);
}

}  // namespace

std::string TransportErrorText(int code, const std::string& message) {
  return messagebus::client::TransportErrorText(code, message);
}

CommanderClient::CommanderClient(std::shared_ptr<grpc::Channel> channel)
    : impl_(std::make_unique<Impl>()) {
  impl_->stub = ::commander::Commander::NewStub(channel);
  impl_->channel = std::move(channel);
}

CommanderClient::~CommanderClient() = default;

base::Result<ConnectFromAgentReply> CommanderClient::ConnectFromAgent(
    const log::FieldLogger& logger, const base::Context& ctx,
    const std::string& supportedApiVersion) {
  logger.Info("Request ConnectFromAgent");
  ::commander::ConnectFromAgentReq req;
  req.set_supportedapiversion(supportedApiVersion);
  ::commander::ConnectFromAgentResp resp;
  grpc::Status status =
      Call(*impl_, ctx, &::commander::Commander::Stub::ConnectFromAgent, req, &resp);
  if (!status.ok()) return base::Fail(TransportError(status));
  return ConnectFromAgentReply{{resp.status().statuscode(), resp.status().errmessage()},
                               resp.apiversion()};
}

base::Result<std::string> CommanderClient::PreCheckScript(
    const log::FieldLogger& logger, const base::Context& ctx, const std::string& submissionId,
    const std::string& commandType, int64_t timeout, const std::string& workingDir,
    const std::string& userName, const std::string& password,
    const std::map<std::string, std::string>& annotation) {
  logger.Info("Request PreCheckScript");
  std::string annotationText;
  try {
    annotationText = nlohmann::json(annotation).dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(IpcError(std::string("marshal annotation fail, ") + e.what()));
  }
  ::commander::PreCheckScriptReq req;
  req.set_submissionid(submissionId);
  req.set_commandtype(commandType);
  req.set_timeout(timeout);
  req.set_workingdir(workingDir);
  req.set_username(userName);
  req.set_password(password);
  req.set_annotation(annotationText);
  ::commander::PreCheckScriptResp resp;
  grpc::Status status =
      Call(*impl_, ctx, &::commander::Commander::Stub::PreCheckScript, req, &resp);
  if (auto outcome = Outcome(status, resp); !outcome) return base::Fail(outcome.error());
  return resp.extratarskparams();
}

base::Result<void> CommanderClient::PrepareScript(const log::FieldLogger& logger,
                                                  const base::Context& ctx,
                                                  const std::string& submissionId,
                                                  const std::string& content) {
  logger.Info("Request PrepareScript");
  ::commander::PrepareScriptReq req;
  req.set_submissionid(submissionId);
  req.set_content(content);
  ::commander::PrepareScriptResp resp;
  grpc::Status status = Call(*impl_, ctx, &::commander::Commander::Stub::PrepareScript, req, &resp);
  return Outcome(status, resp);
}

base::Result<void> CommanderClient::SubmitScript(const log::FieldLogger& logger,
                                                 const base::Context& ctx,
                                                 const std::string& submissionId) {
  return SubmissionCall<::commander::SubmitScriptReq, ::commander::SubmitScriptResp>(
      *impl_, logger, ctx, "SubmitScript", &::commander::Commander::Stub::SubmitScript,
      submissionId);
}

base::Result<void> CommanderClient::CancelSubmitted(const log::FieldLogger& logger,
                                                    const base::Context& ctx,
                                                    const std::string& submissionId) {
  return SubmissionCall<::commander::CancelSubmittedReq, ::commander::CancelSubmittedResp>(
      *impl_, logger, ctx, "CancelSubmitted", &::commander::Commander::Stub::CancelSubmitted,
      submissionId);
}

base::Result<void> CommanderClient::CleanUpSubmitted(const log::FieldLogger& logger,
                                                     const base::Context& ctx,
                                                     const std::string& submissionId) {
  return SubmissionCall<::commander::CleanUpSubmittedReq, ::commander::CleanUpSubmittedResp>(
      *impl_, logger, ctx, "CleanUpSubmitted", &::commander::Commander::Stub::CleanUpSubmitted,
      submissionId);
}

base::Result<void> CommanderClient::DisposeSubmission(const log::FieldLogger& logger,
                                                      const base::Context& ctx,
                                                      const std::string& submissionId) {
  return SubmissionCall<::commander::DisposeSubmissionReq, ::commander::DisposeSubmissionResp>(
      *impl_, logger, ctx, "DisposeSubmission", &::commander::Commander::Stub::DisposeSubmission,
      submissionId);
}

base::Result<RespStatus> CommanderClient::Ping(const base::Context& ctx) {
  ::commander::PingResp resp;
  grpc::Status status =
      Call(*impl_, ctx, &::commander::Commander::Stub::Ping, ::commander::PingReq(), &resp);
  if (!status.ok()) return base::Fail(TransportError(status));
  return RespStatus{resp.status().statuscode(), resp.status().errmessage()};
}

std::shared_ptr<grpc::Channel> CommanderClient::Connection() const {
  std::lock_guard lock(impl_->mu);
  return impl_->channel;
}

void CommanderClient::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->stub.reset();
  impl_->channel.reset();
}

}  // namespace morvex::commander::client
