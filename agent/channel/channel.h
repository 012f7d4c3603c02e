// The notification channels (package channel): the virtio serial channel to the hypervisor
// and the notification web socket to the server, held by the channel manager in that order
// of preference. Every channel hands each received message to the same callback
// (OnRecvMsg, dispatch.h); the manager's active channel only decides what the reports name
// as the current channel.
#pragma once

#include <memory>
#include <string>

#include "agent/channel/dispatch.h"
#include "base/atomicutil.h"
#include "base/error.h"

namespace morvex::channel {

class IChannel {
 public:
  virtual ~IChannel() = default;
  virtual int GetChannelType() const = 0;
  // May start the channel as a side effect (the virtio channel opens its port to ask).
  virtual bool IsSupported() = 0;
  virtual bool IsWorking() const = 0;
  virtual base::Result<void> StartChannel() = 0;
  virtual base::Result<void> StopChannel() = 0;
};

// The part every channel shares: its callback, type and working switch.
class Channel : public IChannel {
 public:
  Channel(OnReceiveMsg callback, int channelType)
      : CallBack(std::move(callback)), ChannelType(channelType) {}
  int GetChannelType() const override { return ChannelType; }
  bool IsWorking() const override { return Working.IsSet(); }

 protected:
  OnReceiveMsg CallBack;
  int ChannelType;
  base::AtomicBoolean Working;  // set while the channel's reader runs
};

// 1 "gshell", 2 "websocket", anything else "unknown".
std::string ChannelTypeName(int channelType);

// The web socket's cool-down: failures in a row before it, and its length in seconds.
// The virtio channel's support test replaces both with the server's throttling settings.
struct WssCoolDown {
  int count = 1;
  int seconds = 60;
};
WssCoolDown GetWssCoolDown();
void SetWssCoolDown(WssCoolDown coolDown);

// The notification web socket (channel type 2).
class WebSocketChannel : public Channel {
 public:
  using Channel::Channel;
  // After the reader gave up: asks the manager for another selection.
  virtual base::Result<void> SwitchChannel() = 0;
  // Forgets the failed connection attempts (the network came back).
  virtual void ResetFailedCount() = 0;
};
std::shared_ptr<WebSocketChannel> NewWebsocketChannel(OnReceiveMsg callback);

// The virtio serial channel (channel type 1).
std::shared_ptr<IChannel> NewGshellChannel(OnReceiveMsg callback);

}  // namespace morvex::channel
