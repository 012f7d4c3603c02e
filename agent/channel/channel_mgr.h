// The channel manager: starts the first channel the server supports, checks every 30
// minutes that the preferred virtio channel is in use whenever it can be, selects again
// when a channel fails or the network comes back, and reports each selection.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/channel/channel.h"
#include "base/error.h"

namespace morvex::channel {

class ChannelMgr {
 public:
  base::Result<void> Init(OnReceiveMsg callback);
  // Channels of the excluded type (0: none) are skipped.
  base::Result<void> SelectAvailableChannel(int excludedType);
  base::Result<void> SelectAvailableChannelAndReport(const std::string& reason,
                                                     bool failuresUnreported);
  // 0 before the first successful selection.
  int GetCurrentChannelType();
};

// The one manager of the process.
ChannelMgr& G_ChannelMgr();

// Start-up steps: the virtio channel early, the manager after the first update check.
void TryStartGshellChannel();
void StartChannelMgr();
// The heart-beat's action when the network comes back.
void OnNetworkRecover();

}  // namespace morvex::channel
