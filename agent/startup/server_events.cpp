// Server discovery and metrics events of the start-up: the default provider lists, the
// process-wide server host and the agent's metrics events.
#include <mutex>

#include "agent/hybrid/hybrid.h"
#include "agent/qzuwrite/qzuwrite.h"
#include "agent/startup/standins.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/flagging/flagging.h"
#include "common/metrics/metrics.h"
#include "common/util/instance_facts.h"

namespace morvex::startup {
namespace {

void InstallProvidersOnce() {
  static std::once_flag installed;
  std::call_once(installed,
                 [] { apiserver::InstallDefaultProviders(flagging::GetApiserverTryPreset); });
}

class DefaultServerAccess final : public ServerAccess {
 public:
  void InstallRegionCheck() override {
    InstallProvidersOnce();
    apiserver::SetCheckQzuRegionFunc(qzuwrite::CheckQzuRegionByZoneID);
  }
  std::string GetServerHost() override {
    InstallProvidersOnce();
    return util::GetServerHost();
  }
  void CheckFingerprint() override { hybrid::CheckFingerprint(); }
};

class MetricsEvents final : public Events {
 public:
  void ReportStartup(const std::vector<std::string>& keywords) override {
    metrics::GetBaseStartupEvent(keywords).ReportEvent();
  }
  void ReportStoppedSync(const std::vector<std::string>& keywords) override {
    metrics::GetBaseStoppedEvent(keywords).ReportEventSync();
  }
  void ReportLastPanic(const std::vector<std::string>& keywords) override {
    metrics::GetAgentLastPanicEvent(keywords).ReportEvent();
  }
};

}  // namespace

std::shared_ptr<ServerAccess> NewServerAccess() { return std::make_shared<DefaultServerAccess>(); }
std::shared_ptr<Events> NewEvents() { return std::make_shared<MetricsEvents>(); }

}  // namespace morvex::startup
