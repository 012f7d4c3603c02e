#include "interprocess/commander/server/server.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/wraptask.h"
#include "common/log/log.h"
#include "interprocess/commander/commander_error.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/protos/commander.grpc.pb.h"

namespace morvex::commander::server {
namespace {

using namespace std::chrono_literals;

// How long RegisterCommander waits for the commander's ConnectFromAgent answer; a waiting
// start or attach gives up after the same time.
constexpr auto kConnectFromAgentLimit = 5s;

struct Lookups {
  std::mutex mu;
  CommanderLookup commanders;
  SubmissionLookup submissions;
};

Lookups& GetLookups() {
  static Lookups lookups;
  return lookups;
}

base::Result<std::shared_ptr<PendingCommander>> FindCommander(const std::string& name,
                                                              const std::string& token) {
  CommanderLookup lookup;
  {
    Lookups& l = GetLookups();
    std::lock_guard lock(l.mu);
    lookup = l.commanders;
  }
  if (!lookup) return base::Fail(base::Error("commander's handshake not found"));
  return lookup(name, token);
}

base::Result<std::shared_ptr<Submission>> FindSubmission(const std::string& id) {
  SubmissionLookup lookup;
  {
    Lookups& l = GetLookups();
    std::lock_guard lock(l.mu);
    lookup = l.submissions;
  }
  if (!lookup) return base::Fail(base::Error("submission not exist"));
  return lookup(id);
}

std::string StatusText(const ::commander::RespStatus& s) {
  return fmt::format("&{{StatusCode:{} ErrMessage:{}}}", s.statuscode(), s.errmessage());
}

std::string TaskErrorText(const ::commander::TaskRes& r) {
  if (!r.has_taskerror()) return "<nil>";
  const auto& t = r.taskerror();
  return fmt::format("&{{ErrorCode:{} ErrorSubCode:{} ErrorMessage:{}}}", t.errorcode(),
                     t.errorsubcode(), t.errormessage());
}

void Fail(::commander::RespStatus* status, std::string message) {
  status->set_statuscode(1);
  status->set_errmessage(std::move(message));
}

// One handler's frame: the reply starts as 0 "OK", the body runs under the crash guard, and
// the final status is logged on every way out.
template <typename Body>
void Handle(const log::Entry& logger, ::commander::RespStatus* status, const Body& body) {
  status->set_statuscode(0);
  status->set_errmessage("OK");
  base::CallWithDefaultPanicHandler([&] { body(); });
  logger.Infof("Resp: {}", StatusText(*status));
}

class agentServer final : public ::commander::PellonAgent::Service {
 public:
  grpc::Status RegisterCommander(grpc::ServerContext*, const ::commander::RegisterCommanderReq* req,
                                 ::commander::RegisterCommanderResp* resp) override {
    log::Entry logger = logger_.WithField("API", "RegisterCommander");
    Handle(logger, resp->mutable_status(), [&] {
      // The token is a secret: never logged.
      logger.Infof("Req: pluginName[{}] endpoint[{}]", req->pluginname(), req->endpoint());
      Register(logger, *req, resp->mutable_status());
    });
    return grpc::Status::OK;
  }

  grpc::Status WriteSubmissionOutput(grpc::ServerContext*,
                                     const ::commander::WriteSubmissionOutputReq* req,
                                     ::commander::WriteSubmissionOutputResp* resp) override {
    log::Entry logger = logger_.WithFields(
        {{"API", "WriteSubmissionOutput"}, {"SubmissionId", req->submissionid()}});
    Handle(logger, resp->mutable_status(), [&] {
      logger.Infof("Req: index[{}] len[{}]", req->output().index(), req->output().output().size());
      auto submission = FindSubmission(req->submissionid());
      if (!submission) return Fail(resp->mutable_status(), submission.error().Message());
      (*submission)->WriteOutput(req->output().output());
    });
    return grpc::Status::OK;
  }

  grpc::Status FinalizeSubmissionStatus(grpc::ServerContext*,
                                        const ::commander::FinalizeSubmissionStatusReq* req,
                                        ::commander::FinalizeSubmissionStatusResp* resp) override {
    log::Entry logger = logger_.WithFields(
        {{"API", "FinalizeSubmissionStatus"}, {"SubmissionId", req->submissionid()}});
    Handle(logger, resp->mutable_status(), [&] {
      const ::commander::TaskRes& result = req->result();
      logger.Infof("Req: index[{}] len[{}] exitCode[{}] status[{}] taskErr: {}",
                   req->output().index(), req->output().output().size(), result.exitcode(),
                   result.taskstatus(), TaskErrorText(result));
      auto submission = FindSubmission(req->submissionid());
      if (!submission) return Fail(resp->mutable_status(), submission.error().Message());
      (*submission)->WriteOutput(req->output().output());
      std::optional<base::Error> taskError;
      if (result.has_taskerror()) {
        const auto& t = result.taskerror();
        taskError = NewCommanderError(t.errorcode(), t.errorsubcode(), t.errormessage());
      }
      (*submission)->SetFinalStatus(result.exitcode(), result.taskstatus(), std::move(taskError));
    });
    return grpc::Status::OK;
  }

 private:
  static void Register(const log::Entry& logger, const ::commander::RegisterCommanderReq& req,
                       ::commander::RespStatus* status) {
    auto commander = FindCommander(req.pluginname(), req.handshaketoken());
    if (!commander) return Fail(status, "Unknown commander: " + commander.error().Message());
    messagebus::buses::Endpoint endpoint;
    if (auto parsed = endpoint.Parse(req.endpoint()); !parsed) {
      return Fail(status, "Invalid endpoint: " + req.endpoint() + parsed.error().Message());
    }
    auto client = (*commander)->CreateClient(endpoint.GetProtocol(), endpoint.GetPath());
    if (!client) {
      const auto* detail = client.error().As<CommanderError>();
      return Fail(status,
                  "Client failed: " + (detail ? detail->Error() : client.error().Message()));
    }
    // Unbounded, a commander that never answers would hold this thread for ever.
    auto reply =
        (*client)->ConnectFromAgent(logger, base::Context::WithTimeout(kConnectFromAgentLimit),
                                    std::string("[\"") + kApiVersion + "\"]");
    if (!reply) return Fail(status, "Connect from agent failed: " + reply.error().Message());
    if (reply->status.statusCode != 0) {
      return Fail(status, "Connect from agent failed: " + reply->status.errMessage);
    }
    if (reply->apiVersion != kApiVersion) {
      // Told to the commander, yet the handshake completes.
      Fail(status, fmt::format("Api versions of commander[{}] agent[{}] not match",
                               reply->apiVersion, kApiVersion));
    }
    (*commander)->HandShakeDone(req.handshaketoken());
  }

  log::Entry logger_ = log::GetLogger().WithField("role", "server");
};

}  // namespace

void SetCommanderLookup(CommanderLookup lookup) {
  Lookups& l = GetLookups();
  std::lock_guard lock(l.mu);
  l.commanders = std::move(lookup);
}

void SetSubmissionLookup(SubmissionLookup lookup) {
  Lookups& l = GetLookups();
  std::lock_guard lock(l.mu);
  l.submissions = std::move(lookup);
}

void RegisterPellonAgentServer(messagebus::server::Registry& registry) {
  registry.Add(std::make_shared<agentServer>());
}

}  // namespace morvex::commander::server
