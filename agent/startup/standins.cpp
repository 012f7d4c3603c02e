#include "agent/startup/standins.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/channel/channel_mgr.h"
#include "agent/checkkdump/checkkdump.h"
#include "agent/checkospanic/checkospanic.h"
#include "agent/commandermanager/commandermanager.h"
#include "agent/cryptdata/cryptdata.h"
#include "agent/heartbeat/heartbeat.h"
#include "agent/perfmon/perfmon.h"
#include "agent/pluginmanager/checktimer.h"
#include "agent/startup/state_manager.h"
#include "agent/startup/task_engine.h"
#include "agent/update/update.h"
#include "common/clientreport/clientreport.h"
#include "common/httputil/httputil.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/osutil/osutil.h"
#include "common/vyqpluginmanager/install.h"
#include "interprocess/commander/server/server.h"
#include "interprocess/configure/server/server.h"
#include "interprocess/cryptdata/server/server.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/server/server.h"

namespace morvex::startup {

Subsystems DefaultSubsystems() {
  Subsystems s;
  s.server = NewServerAccess();
  s.events = NewEvents();
  s.tasks = NewTaskEngine();
  s.channels = NewChannels(standin::NewChannels());
  s.commanders = standin::NewCommanders();
  s.ipc = NewLocalIpc();
  s.update = standin::NewSelfUpdate();
  s.state = NewStateManager();
  return s;
}

namespace {

// The notification channels, the heart-beat and the crash handlers of the client reports.
class ChannelsWithReports final : public Channels {
 public:
  explicit ChannelsWithReports(std::shared_ptr<Channels> rest) : rest_(std::move(rest)) {}
  void TryStartGshellChannel() override { channel::TryStartGshellChannel(); }
  void StartChannelMgr() override { channel::StartChannelMgr(); }
  void OnNetworkRecover() override { channel::OnNetworkRecover(); }
  void RegisterActionWhenNetRecover(
      const std::map<std::string, std::function<void()>>& actions) override {
    heartbeat::RegisterActionWhenNetRecover(actions);
  }
  base::Result<void> InitHeartbeatTimer() override { return heartbeat::InitHeartbeatTimer(); }
  void PingwithRetries(int attempts) override { heartbeat::PingwithRetries(attempts); }
  void LogAndReportPanic(const std::string& failure, const std::string& stack) override {
    clientreport::LogAndReportPanic(failure, stack);
  }
  void LogAndReportIgnorePanic(const std::string& failure, const std::string& stack) override {
    clientreport::LogAndReportIgnorePanic(failure, stack);
  }

 private:
  std::shared_ptr<Channels> rest_;
};

}  // namespace

std::shared_ptr<Channels> NewChannels(std::shared_ptr<Channels> rest) {
  return std::make_shared<ChannelsWithReports>(std::move(rest));
}

namespace {

// The local IPC server on the central endpoint with the crypt, commander and configure
// services, and the key store.
class LocalIpcServer final : public LocalIpc {
 public:
  void InitKeyStore() override { cryptdata::Init(); }
  void ListenAndServe() override {
    // A socket left by an earlier run goes; the single-instance lock keeps a second agent out.
    messagebus::buses::Endpoint endpoint = messagebus::buses::GetCentralEndpoint(true);
    auto served = messagebus::server::ListenAndServe(
        log::GetLogger(), endpoint.GetProtocol(), endpoint.GetPath(), nullptr,
        {[store = cryptdata::GetStore()](messagebus::server::Registry& registry) {
           cryptdata::server::RegisterPellonAgentServer(registry, store);
         },
         commander::server::RegisterPellonAgentServer,
         configure::server::RegisterPellonAgentServer});
    // Failures are logged there; the agent runs on without local services. The server lives
    // as long as the agent.
    if (served) server_ = *served;
  }

 private:
  std::shared_ptr<messagebus::server::Server> server_;
};

}  // namespace

std::shared_ptr<LocalIpc> NewLocalIpc() { return std::make_shared<LocalIpcServer>(); }

namespace standin {
namespace {

// The one line each stand-in writes.
void NotYet(std::string_view operation) {
  log::GetLogger()
      .WithField("standin", true)
      .Infof("{}: not available in this build yet", operation);
}

// --- logging stand-ins ---

class ChannelsStandIn final : public Channels {
 public:
  void TryStartGshellChannel() override { NotYet("TryStartGshellChannel"); }
  void StartChannelMgr() override { NotYet("StartChannelMgr"); }
  void OnNetworkRecover() override { NotYet("OnNetworkRecover"); }
  void RegisterActionWhenNetRecover(const std::map<std::string, std::function<void()>>&) override {
    NotYet("RegisterActionWhenNetRecover");
  }
  base::Result<void> InitHeartbeatTimer() override {
    NotYet("InitHeartbeatTimer");
    return {};
  }
  void PingwithRetries(int) override { NotYet("PingwithRetries"); }
  void LogAndReportPanic(const std::string& failure, const std::string& stack) override {
    NotYet("AgentPanic client report");
    log::GetLogger().Fatalf("panic: {}\n\n{}", failure, stack);
  }
  void LogAndReportIgnorePanic(const std::string& failure, const std::string& stack) override {
    NotYet("AgentPanic client report");
    log::GetLogger().Errorf("panic ignored: {}\n\n{}", failure, stack);
  }
};

class CommandersStandIn final : public Commanders {
 public:
  void InitCommanderManager(const std::string& name) override {
    commandermanager::InitCommanderManager(name);
  }
  void InitPluginCheckTimer() override { pluginmanager::InitPluginCheckTimer(); }
};

class SelfUpdateStandIn final : public SelfUpdate {
 public:
  base::Result<void> SafeBootstrapUpdate(std::chrono::seconds preparation,
                                         std::chrono::seconds longestDownload) override {
    return update::SafeBootstrapUpdate(preparation, longestDownload);
  }
  base::Result<void> InitCheckUpdateTimer() override { return update::InitCheckUpdateTimer(); }
  void ReportLastOsPanic() override { checkospanic::ReportLastOsPanic(); }
  base::Result<void> CheckKdumpTimer() override { return checkkdump::CheckKdumpTimer(); }
  void StartSelfKillMon() override { perfmon::StartSelfKillMon(); }
};

}  // namespace

std::shared_ptr<Channels> NewChannels() { return std::make_shared<ChannelsStandIn>(); }
std::shared_ptr<Commanders> NewCommanders() { return std::make_shared<CommandersStandIn>(); }
std::shared_ptr<SelfUpdate> NewSelfUpdate() { return std::make_shared<SelfUpdateStandIn>(); }

}  // namespace standin
}  // namespace morvex::startup
