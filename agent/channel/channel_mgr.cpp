// Placeholder bodies; the manager is being built.
#include "agent/channel/channel_mgr.h"

namespace morvex::channel {

base::Result<void> ChannelMgr::Init(OnReceiveMsg) {
  return base::Fail(base::Error("No available channel"));
}
base::Result<void> ChannelMgr::SelectAvailableChannel(int) {
  return base::Fail(base::Error("No available channel"));
}
base::Result<void> ChannelMgr::SelectAvailableChannelAndReport(const std::string&, bool) {
  return base::Fail(base::Error("No available channel"));
}
int ChannelMgr::GetCurrentChannelType() { return 0; }

ChannelMgr& G_ChannelMgr() {
  static ChannelMgr manager;
  return manager;
}

void TryStartGshellChannel() {}
void StartChannelMgr() {}
void OnNetworkRecover() {}

}  // namespace morvex::channel
