#include "interprocess/configure/server/server.h"

#include <google/protobuf/stubs/strutil.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "common/flagging/flagging.h"
#include "interprocess/protos/configure.grpc.pb.h"

namespace morvex::configure::server {
namespace {

ConfItemList AllConf(const log::FieldLogger& logger, bool runtime) {
  ConfItemList items;
  for (auto& [name, value] : flagging::GetAllConf(logger, runtime)) items.push_back({name, value});
  SortConfItemList(items);
  return items;
}

// An item in the compact text form of protocol buffers: name:"a" value:"1", fields at
// their default left out.
std::string CompactText(const ::configure::ConfItem& item) {
  std::string text;
  auto field = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    if (!text.empty()) text += ' ';
    text += key;
    text += ":\"";
    text += google::protobuf::CEscape(value);
    text += '"';
  };
  field("name", item.name());
  field("value", item.value());
  return text;
}

std::string CompactText(const google::protobuf::RepeatedPtrField<::configure::ConfItem>& items) {
  std::string text = "[";
  for (const auto& item : items) {
    if (text.size() > 1) text += ' ';
    text += CompactText(item);
  }
  return text + "]";
}

void SetOk(::configure::RespStatus* status) {
  status->set_statuscode(0);
  status->set_errmessage("OK");
}

class agentServer final : public ::configure::PellonAgent::Service {
 public:
  grpc::Status GetConf(grpc::ServerContext*, const ::configure::GetConfReq* req,
                       ::configure::GetConfResp* resp) override {
    ::configure::RespStatus* status = resp->mutable_status();
    SetOk(status);
    log::Entry logger = log::GetLogger().WithField("grpc", "GetConf");
    for (auto& item : AllConf(logger, req->runtime())) {
      ::configure::ConfItem* out = resp->add_items();
      out->set_name(std::move(item.Name));
      out->set_value(std::move(item.Value));
    }
    logger.Infof("runtime[{}], statusCode[{}] errMsg[{}]", req->runtime(), status->statuscode(),
                 status->errmessage());
    return grpc::Status::OK;
  }

  grpc::Status SetConf(grpc::ServerContext*, const ::configure::SetConfReq* req,
                       ::configure::SetConfResp* resp) override {
    ::configure::RespStatus* status = resp->mutable_status();
    SetOk(status);
    log::Entry logger = log::GetLogger().WithField("grpc", "SetConf");
    std::vector<std::string> pairs;
    pairs.reserve(2 * static_cast<size_t>(req->items_size()));
    for (const auto& item : req->items()) {
      pairs.push_back(item.name());
      pairs.push_back(item.value());
    }
    // crossVersion names a file; the running values have none.
    auto updated = req->runtime() ? flagging::UpdateConfigRuntime(logger, pairs)
                                  : flagging::UpdateConfigFile(logger, pairs, req->crossversion());
    if (!updated) {
      status->set_statuscode(1);
      status->set_errmessage(updated.error().Message());
    }
    logger.Infof("runtime[{}] crossVer[{}] items[{}], statusCode[{}] errMsg[{}]", req->runtime(),
                 req->crossversion(), CompactText(req->items()), status->statuscode(),
                 status->errmessage());
    return grpc::Status::OK;
  }

  grpc::Status ReloadConf(grpc::ServerContext*, const ::configure::ReloadConfReq*,
                          ::configure::ReloadConfResp* resp) override {
    ::configure::RespStatus* status = resp->mutable_status();
    SetOk(status);
    log::Entry logger = log::GetLogger().WithField("grpc", "ReloadConf");
    flagging::ReloadConfig(logger);
    logger.Infof("statusCode[{}] errMsg[{}]", status->statuscode(), status->errmessage());
    return grpc::Status::OK;
  }
};

}  // namespace

void RegisterPellonAgentServer(messagebus::server::Registry& registry) {
  registry.Add(std::make_shared<agentServer>());
}

ConfItemList GetConfLocal(const log::FieldLogger& logger) { return AllConf(logger, false); }

}  // namespace morvex::configure::server
