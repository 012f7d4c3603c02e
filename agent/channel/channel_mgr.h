// The channel manager: starts the first channel the server supports, checks every 30
// minutes that the preferred virtio channel is in use whenever it can be, selects again
// when a channel fails or the network comes back, and reports each selection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/channel/channel.h"
#include "base/error.h"

namespace morvex::channel {

class ChannelMgr {
 public:
  // The channels in order of preference, made by Init from its callback.
  using ChannelFactory = std::function<std::vector<std::shared_ptr<IChannel>>(OnReceiveMsg)>;
  struct Options {
    std::chrono::milliseconds checkInterval = std::chrono::minutes(30);
    // Null: the package's virtio channel (made by TryStartGshellChannel) and a new web socket.
    ChannelFactory channels;
  };

  ChannelMgr() : ChannelMgr(Options{}) {}
  explicit ChannelMgr(Options options);
  // Ends the check loop and waits for it.
  ~ChannelMgr();
  ChannelMgr(const ChannelMgr&) = delete;
  ChannelMgr& operator=(const ChannelMgr&) = delete;

  // Starts the check loop, makes the channels and starts the first supported one; "No
  // available channel" when none started.
  base::Result<void> Init(OnReceiveMsg callback);
  // Channels of the excluded type (0: none) are skipped.
  base::Result<void> SelectAvailableChannel(int excludedType);
  // The selection, reported as a channel-switch event and a client report typed reason;
  // with failuresUnreported a failed selection sends nothing.
  base::Result<void> SelectAvailableChannelAndReport(const std::string& reason,
                                                     bool failuresUnreported);
  // 0 before the first successful selection.
  int GetCurrentChannelType();
  // The web socket forgets its failed attempts, then a reported selection.
  void OnNetworkRecover();
  // Ends the check loop and waits for it; the agent itself never does.
  void Stop();

 private:
  void checkLoop(std::stop_token stop);
  bool checkChannelWorker();
  // Under ChannelSetLock.
  base::Result<void> selectLocked(int excludedType);

  const Options options_;
  std::mutex ChannelSetLock;
  std::shared_ptr<IChannel> ActiveChannel;
  std::vector<std::shared_ptr<IChannel>> AllChannel;
  std::shared_ptr<WebSocketChannel> webSocket_;  // the web socket among AllChannel

  std::mutex loopMu_;
  std::condition_variable_any loopCv_;
  std::jthread checkLoop_;
};

// The one manager of the process (never destroyed).
ChannelMgr& G_ChannelMgr();

// Start-up steps: the virtio channel early, the manager after the first update check (a
// failed Init sends the "channelmgr" channel-fail event).
void TryStartGshellChannel();
void StartChannelMgr(ChannelMgr& manager = G_ChannelMgr());
// The heart-beat's action when the network comes back.
void OnNetworkRecover();

}  // namespace morvex::channel
