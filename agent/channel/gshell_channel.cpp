// Placeholder: the virtio serial channel is being built.
#include "agent/channel/channel.h"

namespace morvex::channel {
namespace {

class GshellChannel final : public Channel {
 public:
  explicit GshellChannel(OnReceiveMsg callback) : Channel(std::move(callback), kChannelGshell) {}
  bool IsSupported() override { return false; }
  base::Result<void> StartChannel() override { return base::Fail(base::Error("not built")); }
  base::Result<void> StopChannel() override { return {}; }
};

}  // namespace

std::shared_ptr<IChannel> NewGshellChannel(OnReceiveMsg callback) {
  return std::make_shared<GshellChannel>(std::move(callback));
}

}  // namespace morvex::channel
