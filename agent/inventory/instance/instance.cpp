#include "agent/inventory/instance/instance.h"

#include "common/httpbase/user_agent.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"

namespace morvex::inventory::instance {

base::Result<model::InstanceInformation> GetInstanceInfo() {
  model::InstanceInformation info;
  info.InstanceId = util::GetInstanceId();
  info.AgentName = "morvexPellon";
  info.AgentVersion = httpbase::AgentVersion();
  info.ComputerName = osutil::Hostname();
  info.PlatformType = "linux";
  // Both are empty or "NotAvailable" when the distribution can't be told.
  info.PlatformName = osutil::PlatformName().value;
  info.PlatformVersion = osutil::PlatformVersion().value;
  info.ResourceType = "Fyx.Instance";
  info.IpAddress = osutil::ExternalIP().value_or("");
  info.QuibRole = util::GetRoleNameTtl(kRoleNameMaxAge).value_or("");
  return info;
}

}  // namespace morvex::inventory::instance
