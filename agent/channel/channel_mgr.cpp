#include "agent/channel/channel_mgr.h"

#include <cstdio>

#include "agent/channel/gshell_channel.h"
#include "base/wraptask.h"
#include "common/clientreport/clientreport.h"
#include "common/instance/instance.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"

namespace morvex::channel {
namespace {

// The package's virtio channel, made by TryStartGshellChannel (or by Init when that did
// not run); like the manager it lives until the process ends.
std::shared_ptr<GshellChannel> PackageGshellChannel() {
  static std::mutex mu;
  static auto* channel = new std::shared_ptr<GshellChannel>();
  std::lock_guard lock(mu);
  if (!*channel) *channel = std::make_shared<GshellChannel>(OnRecvMsg);
  return *channel;
}

std::vector<std::shared_ptr<IChannel>> DefaultChannels(OnReceiveMsg callback) {
  return {PackageGshellChannel(), NewWebsocketChannel(std::move(callback))};
}

}  // namespace

ChannelMgr::ChannelMgr(Options options) : options_(std::move(options)) {}

ChannelMgr::~ChannelMgr() { Stop(); }

void ChannelMgr::Stop() {
  {
    std::lock_guard lock(loopMu_);
    if (!checkLoop_.joinable()) return;
    checkLoop_.request_stop();
  }
  checkLoop_.join();
}

base::Result<void> ChannelMgr::Init(OnReceiveMsg callback) {
  {
    std::lock_guard lock(loopMu_);
    if (!checkLoop_.joinable()) {
      auto loop = base::StartJoinableWithDefaultPanicHandler(
          [this](std::stop_token stop) { checkLoop(stop); });
      if (loop) {
        checkLoop_ = std::move(*loop);
      } else {
        // The channels still start; a later Init tries the loop again.
        log::GetLogger().WithError(loop.error()).Error("channel check loop not started");
      }
    }
  }
  std::lock_guard lock(ChannelSetLock);
  AllChannel = options_.channels ? options_.channels(callback) : DefaultChannels(callback);
  for (const auto& c : AllChannel) {
    if (!webSocket_ && c->GetChannelType() == kChannelWebsocket) {
      webSocket_ = std::dynamic_pointer_cast<WebSocketChannel>(c);
    }
  }
  for (const auto& c : AllChannel) {
    if (!c->IsSupported()) continue;
    if (auto r = c->StartChannel(); !r) {
      std::printf("%s\n", r.error().Message().c_str());
      std::fflush(stdout);
      continue;
    }
    ActiveChannel = c;
    return {};
  }
  return base::Fail(base::Error("No available channel"));
}

void ChannelMgr::checkLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      loopCv_.wait_for(lock, stop, options_.checkInterval, [] { return false; });
      if (stop.stop_requested()) return;
    }
    if (!checkChannelWorker()) {
      (void)SelectAvailableChannelAndReport("switch_channel_in_timer", false);
    }
  }
}

bool ChannelMgr::checkChannelWorker() {
  log::GetLogger().Info("checkChannelWorker");
  std::lock_guard lock(ChannelSetLock);
  if (AllChannel.empty()) return false;
  const auto& virtio = AllChannel[0];
  if (!virtio->IsSupported() || !virtio->IsWorking()) return false;
  if (AllChannel.size() > 1 && AllChannel[1]->IsWorking()) (void)AllChannel[1]->StopChannel();
  ActiveChannel = virtio;
  return true;
}

base::Result<void> ChannelMgr::SelectAvailableChannel(int excludedType) {
  log::GetLogger().Info("SelectAvailableChannel");
  std::lock_guard lock(ChannelSetLock);
  return selectLocked(excludedType);
}

base::Result<void> ChannelMgr::selectLocked(int excludedType) {
  for (const auto& c : AllChannel) {
    if (c->GetChannelType() == excludedType) continue;
    if (c->IsSupported() && c->IsWorking()) {
      ActiveChannel = c;
      return {};
    }
  }
  for (const auto& c : AllChannel) {
    if (c->GetChannelType() == excludedType) continue;
    if (c->IsSupported() && c->StartChannel()) {
      ActiveChannel = c;
      return {};
    }
  }
  return base::Fail(base::Error("No available channel"));
}

base::Result<void> ChannelMgr::SelectAvailableChannelAndReport(const std::string& reason,
                                                               bool failuresUnreported) {
  auto selected = SelectAvailableChannel(0);
  if (!selected && failuresUnreported) return selected;
  int current = GetCurrentChannelType();
  std::string info = selected ? fmt::format("success: Current channel is {}", current)
                              : "fail:" + selected.error().Message();
  metrics::GetChannelSwitchEvent(
      {"type", ChannelTypeName(current), "reportType", reason, "info", info})
      .ReportEvent();
  (void)clientreport::SendReport({reason, info});
  return selected;
}

int ChannelMgr::GetCurrentChannelType() {
  std::lock_guard lock(ChannelSetLock);
  return ActiveChannel ? ActiveChannel->GetChannelType() : 0;
}

void ChannelMgr::OnNetworkRecover() {
  std::shared_ptr<WebSocketChannel> ws;
  {
    std::lock_guard lock(ChannelSetLock);
    ws = webSocket_;
  }
  if (ws) ws->ResetFailedCount();
  (void)SelectAvailableChannelAndReport("select_available_chan_when_net_recover", false);
}

ChannelMgr& G_ChannelMgr() {
  // Never destroyed: its check loop and the channels' tasks run until the process ends.
  static ChannelMgr* manager = new ChannelMgr();
  return *manager;
}

void TryStartGshellChannel() {
  auto gshell = PackageGshellChannel();
  if (instance::IsHybrid()) return;
  if (auto r = gshell->StartChannel(); !r) {
    log::GetLogger().Info("TryStartGshellChannel failed ", r.error().Message());
  } else {
    log::GetLogger().Info("TryStartGshellChannel ok ");
  }
}

void StartChannelMgr(ChannelMgr& manager) {
  if (auto r = manager.Init(OnRecvMsg); !r) {
    metrics::GetChannelFailEvent("channelmgr",
                                 {"type", "channelmgr", "errormsg", r.error().Message()})
        .ReportEvent();
  }
}

void OnNetworkRecover() { G_ChannelMgr().OnNetworkRecover(); }

}  // namespace morvex::channel
