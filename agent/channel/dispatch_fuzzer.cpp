// Fuzz target for the channel message dispatch: the first byte picks the channel kind and
// whether a critical action runs, the rest is the message. Every effect is a recording
// stand-in run inline (no process, thread, file, network or power action). Besides the
// sanitizers' checks it asserts the reply forms the server relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/channel/dispatch.h"
#include "agent/kickvmhandle/kickvmhandle.h"
#include "common/log/log.h"
#include "common/util/jsonutil/jsonutil.h"

namespace {

using namespace morvex;

class Discard final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

bool critical = false;
int effects = 0;

class Update final : public kickvmhandle::UpdateControl {
 public:
  bool CriticalActionRunning() override { return critical; }
  base::Result<void> updateWithLocalDir(const std::string&, const std::string&) override {
    ++effects;
    return {};
  }
  base::Result<void> UpgradeWithLocalDir(const std::string&, const std::string&) override {
    ++effects;
    return base::Fail(base::Error("refused"));
  }
  bool IsErrUpdateIsDisabled(const base::Error&) override { return false; }
  void TriggerUpdateCheck() override { ++effects; }
};

class Sessions final : public kickvmhandle::SessionRegistry {
 public:
  bool ContainsTask(const std::string& id) override { return id == "s-1"; }
  void StopTask(const std::string&) override { ++effects; }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::GetLogger().SetOutput(std::make_shared<Discard>());
  kickvmhandle::Hooks k;
  k.fetch = [](bool, const std::string&, int) { ++effects; };
  k.run = [](const std::string&, const std::vector<std::string>&, int) {
    ++effects;
    return base::Result<void>{};
  };
  k.setQzuToken = [](const log::FieldLogger&, const std::string&, const std::string&) {
    ++effects;
  };
  k.requestNetcheck = [](const std::string&) { ++effects; };
  k.setNetworkCategory = [](const std::string&) { ++effects; };
  k.invokeCollection = [](const log::FieldLogger&, const std::string&) {
    ++effects;
    return checknet::InvokeResult{};
  };
  k.currentVersion = [] { return std::string("1.2.3.4"); };
  k.go = [](std::function<void()> f) { f(); };
  k.update = std::make_shared<Update>();
  k.sessions = std::make_shared<Sessions>();
  kickvmhandle::SetHooks(k);
  channel::DispatchHooks d;
  d.unRegister = [](bool) { ++effects; };
  d.shutdown = [](bool) { ++effects; };
  d.recentReport = [] {
    checknet::CheckReport r;
    r.Result = effects % 7;
    return effects % 2 ? std::optional<checknet::CheckReport>(r) : std::nullopt;
  };
  channel::SetDispatchHooks(d);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool websocket = (data[0] & 1) != 0;
  critical = (data[0] & 2) != 0;
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  const int before = effects;
  std::string reply =
      channel::OnRecvMsg(message, websocket ? channel::kChannelWebsocket : channel::kChannelGshell);
  if (websocket) {
    const bool known = reply == "accept:" + message || reply == "reject:" + message ||
                       reply == "unknow:" + message;
    Check(known);
    if (critical) Check(reply == "reject:" + message && effects == before);
  } else {
    Check(jsonutil::Parse(reply).has_value());
  }
  // Whatever follows "verify" never reaches the log.
  std::string masked = channel::MaskForLog(
      message, websocket ? channel::kChannelWebsocket : channel::kChannelGshell);
  for (size_t at = masked.find("verify "); at != std::string::npos;
       at = masked.find("verify ", at + 1)) {
    Check(at != 0 && masked[at - 1] != ' ');
  }
  return 0;
}
