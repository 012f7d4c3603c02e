#include "agent/channel/channel.h"

#include <mutex>

namespace morvex::channel {

std::string ChannelTypeName(int channelType) {
  switch (channelType) {
    case kChannelGshell:
      return "gshell";
    case kChannelWebsocket:
      return "websocket";
    default:
      return "unknown";
  }
}

namespace {
std::mutex coolDownMutex;
WssCoolDown coolDown;
}  // namespace

WssCoolDown GetWssCoolDown() {
  std::lock_guard lock(coolDownMutex);
  return coolDown;
}

void SetWssCoolDown(WssCoolDown value) {
  std::lock_guard lock(coolDownMutex);
  coolDown = value;
}

}  // namespace morvex::channel
