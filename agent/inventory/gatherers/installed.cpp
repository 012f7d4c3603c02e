#include "agent/inventory/gatherers/installed.h"

#include "agent/inventory/gatherers/application/application.h"
#include "agent/inventory/gatherers/file/file.h"
#include "agent/inventory/gatherers/instancedetailedinformation/instancedetailedinformation.h"
#include "agent/inventory/gatherers/network/network.h"
#include "agent/inventory/gatherers/registry/registry.h"
#include "agent/inventory/gatherers/role/role.h"
#include "agent/inventory/gatherers/service/service.h"
#include "agent/inventory/gatherers/windowsupdate/windowsupdate.h"

namespace morvex::inventory::gatherers {
namespace {

template <typename G>
void Add(Registry& registry) {
  auto gatherer = std::make_unique<G>();
  std::string name = gatherer->Name();
  registry[std::move(name)] = std::move(gatherer);
}

}  // namespace

Registry InitializeGatherers() {
  Registry installed;
  Add<application::T>(installed);
  Add<network::T>(installed);
  Add<file::T>(installed);
  Add<service::T>(installed);
  Add<windowsupdate::T>(installed);
  Add<registry::T>(installed);
  Add<role::T>(installed);
  Add<instancedetailedinformation::T>(installed);
  return installed;
}

}  // namespace morvex::inventory::gatherers
