#include "agent/parameterstore/parameterstore.h"

#include <fmt/format.h>

#include <utility>

#include "common/log/log.h"
#include "sdk/errors/errors.h"
#include "sdk/services/jyv/jyv.h"

namespace morvex::parameterstore {
namespace {

// The text of a failed read for the agent's log and the task's report: the parts the
// server chose are cut to the length of outside values, and a reply that could not be
// decoded is not quoted.
base::Error ReadError(const base::Error& err) {
  if (const auto* server = sdk::errors::AsServerError(err)) {
    return base::Error(
        fmt::format("SDK.ServerError\nErrorCode: {}\nRecommend: {}\nRequestId: {}\n"
                    "Message: {}",
                    log::Shorten(server->ErrorCode()), log::Shorten(server->Recommend()),
                    log::Shorten(server->RequestId()), log::Shorten(server->Message())));
  }
  if (const auto* client = sdk::errors::AsClientError(err);
      client != nullptr && client->ErrorCode() == sdk::errors::kJsonUnmarshalErrorCode) {
    return base::Error(fmt::format("[{}] {}", client->ErrorCode(), client->Message()));
  }
  return err;
}

class JyvParameterClient final : public util::ParameterStoreClient {
 public:
  explicit JyvParameterClient(std::shared_ptr<sdk::services::jyv::Client> client)
      : client_(std::move(client)) {}

  void SetNetwork(const std::string& network) override { client_->Network = network; }

  base::Result<std::string> DoAction(const util::ParameterRequest& request) override {
    namespace jyv = sdk::services::jyv;
    if (request.action == "GetSecretParameter") {
      auto r = jyv::CreateGetSecretParameterRequest();
      r->Name = request.name;
      if (!request.withDecryption.empty()) r->WithDecryption = request.withDecryption;
      r->SetScheme(request.scheme);
      auto result = client_->GetSecretParameter(*r);
      if (result.err) return base::Fail(ReadError(*result.err));
      return std::move(result.response->Parameter.Value);
    }
    if (request.action != "GetParameter") {
      return base::Fail(base::Error(fmt::format("unknown parameter action {}", request.action)));
    }
    auto r = jyv::CreateGetParameterRequest();
    r->Name = request.name;
    r->SetScheme(request.scheme);
    auto result = client_->GetParameter(*r);
    if (result.err) return base::Fail(ReadError(*result.err));
    return std::move(result.response->Parameter.Value);
  }

 private:
  std::shared_ptr<sdk::services::jyv::Client> client_;
};

}  // namespace

base::Result<std::unique_ptr<util::ParameterStoreClient>> NewClientWithFyxQuibRole(
    const std::string& regionId, const std::string& roleName) {
  auto [client, err] = sdk::services::jyv::NewClientWithFyxQuibRole(regionId, roleName);
  if (err) return base::Fail(*err);
  return std::unique_ptr<util::ParameterStoreClient>(
      std::make_unique<JyvParameterClient>(std::move(client)));
}

void Install() { util::SetNewClientWithFyxQuibRoleFunc(NewClientWithFyxQuibRole); }

}  // namespace morvex::parameterstore
