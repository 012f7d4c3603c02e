#include "interprocess/configure/client/client.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/context.h"
#include "common/log/log.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/protos/configure.grpc.pb.h"

namespace morvex::configure::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr auto kCallTimeout = 60s;

// One operation's connection and call deadline. Going away closes the connection, then
// cancels the call context.
struct agentClient {
  std::shared_ptr<grpc::Channel> Conn;
  std::unique_ptr<::configure::PellonAgent::Stub> Client;
  std::stop_source Cancel;
  base::Context Ctx;

  ~agentClient() {
    Client.reset();
    Conn.reset();
    Cancel.request_stop();
  }
};

base::Result<std::unique_ptr<agentClient>> NewAgentClient() {
  const log::Logger& logger = log::GetLogger();
  messagebus::buses::Endpoint endpoint = messagebus::buses::GetCentralEndpoint(false);
  auto conn = messagebus::client::ConnectWithTimeout(logger, endpoint.GetProtocol(),
                                                     endpoint.GetPath(), kConnectTimeout);
  if (!conn) {
    logger.Error("Create client failed: ", conn.error());
    return base::Fail(conn.error());
  }
  auto c = std::make_unique<agentClient>();
  c->Conn = std::move(*conn);
  c->Client = ::configure::PellonAgent::NewStub(c->Conn);
  c->Ctx = base::Context::WithTimeout(kCallTimeout, c->Cancel.get_token());
  return c;
}

// Invokes one call under the client's deadline; the transport's failure logged as
// "Client request <name> failed" and returned, then a non-zero status as "<name> failed, ".
template <typename Req, typename Resp, typename Method>
base::Result<void> Invoke(agentClient& c, const char* name, Method method, const Req& req,
                          Resp* resp) {
  grpc::ClientContext call;
  call.set_deadline(messagebus::client::SystemDeadline(c.Ctx));
  grpc::Status status = ((*c.Client).*method)(&call, req, resp);
  if (!status.ok()) {
    base::Error err(
        messagebus::client::TransportErrorText(status.error_code(), status.error_message()));
    log::GetLogger().WithError(err).Errorf("Client request {} failed", name);
    return base::Fail(err);
  }
  if (resp->status().statuscode() != 0) {
    log::GetLogger().Errorf("{} failed, {}", name, resp->status().errmessage());
    return base::Fail(base::Error(resp->status().errmessage()));
  }
  return {};
}

}  // namespace

base::Result<ConfItemList> GetConf(bool runtime) {
  auto c = NewAgentClient();
  if (!c) return base::Fail(c.error());
  ::configure::GetConfReq req;
  req.set_runtime(runtime);
  ::configure::GetConfResp resp;
  auto called = Invoke(**c, "GetConf", &::configure::PellonAgent::Stub::GetConf, req, &resp);
  if (!called) return base::Fail(called.error());
  ConfItemList items;
  items.reserve(static_cast<size_t>(resp.items_size()));
  for (const auto& item : resp.items()) items.push_back({item.name(), item.value()});
  return items;
}

base::Result<void> SetConf(const std::vector<std::string>& pairs, bool runtime, bool crossVersion) {
  auto c = NewAgentClient();
  if (!c) return base::Fail(c.error());
  ::configure::SetConfReq req;
  req.set_runtime(runtime);
  req.set_crossversion(crossVersion);
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    ::configure::ConfItem* item = req.add_items();
    item->set_name(pairs[i]);
    item->set_value(pairs[i + 1]);
  }
  ::configure::SetConfResp resp;
  return Invoke(**c, "SetConf", &::configure::PellonAgent::Stub::SetConf, req, &resp);
}

base::Result<void> ReloadConf() {
  auto c = NewAgentClient();
  if (!c) return base::Fail(c.error());
  ::configure::ReloadConfResp resp;
  return Invoke(**c, "ReloadConf", &::configure::PellonAgent::Stub::ReloadConf,
                ::configure::ReloadConfReq(), &resp);
}

}  // namespace morvex::configure::client
