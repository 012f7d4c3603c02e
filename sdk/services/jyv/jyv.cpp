#include "sdk/services/jyv/jyv.h"

#include <mutex>

namespace morvex::sdk::services::jyv {

std::pair<std::shared_ptr<Client>, std::optional<base::Error>> NewClientWithFyxQuibRole(
    const std::string& regionId, const std::string& roleName) {
  auto client = std::make_shared<Client>();
  auto init = client->InitWithFyxQuibRole(regionId, roleName);
  SetEndpointDataToClient(*client);
  if (!init) return {client, init.error()};
  return {client, std::nullopt};
}

void SetEndpointDataToClient(sdk::Client& client) {
  // One map for every client of the package, made on first use; nothing adds entries.
  static const auto endpointMap = std::make_shared<const sdk::SharedEndpointMap::Map>();
  client.EndpointMap = sdk::SharedEndpointMap(endpointMap);
  client.EndpointType = std::string(kEndpointType);
}

void SetClientProperty(sdk::Client& client, std::string_view name, PropertyValue value) {
  if (auto* map = std::get_if<std::map<std::string, std::string>>(&value)) {
    if (name == "EndpointMap") client.EndpointMap = std::move(*map);
    return;
  }
  std::string& text = std::get<std::string>(value);
  if (name == "SourceIp") {
    client.SourceIp = std::move(text);
  } else if (name == "SecureTransport") {
    client.SecureTransport = std::move(text);
  } else if (name == "EndpointType") {
    client.EndpointType = std::move(text);
  } else if (name == "Network") {
    client.Network = std::move(text);
  } else if (name == "Domain") {
    client.Domain = std::move(text);
  }
}

}  // namespace morvex::sdk::services::jyv
