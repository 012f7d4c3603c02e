// Placeholder: the notification web socket is being built.
#include "agent/channel/channel.h"

namespace morvex::channel {
namespace {

class WebSocketChannelImpl final : public WebSocketChannel {
 public:
  explicit WebSocketChannelImpl(OnReceiveMsg callback)
      : WebSocketChannel(std::move(callback), kChannelWebsocket) {}
  bool IsSupported() override { return false; }
  base::Result<void> StartChannel() override { return base::Fail(base::Error("not built")); }
  base::Result<void> StopChannel() override { return {}; }
  base::Result<void> SwitchChannel() override { return {}; }
  void ResetFailedCount() override {}
};

}  // namespace

std::shared_ptr<WebSocketChannel> NewWebsocketChannel(OnReceiveMsg callback) {
  return std::make_shared<WebSocketChannelImpl>(std::move(callback));
}

}  // namespace morvex::channel
