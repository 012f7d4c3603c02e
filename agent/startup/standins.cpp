#include "agent/startup/standins.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/log/log.h"
#include "agent/util/osutil/osutil.h"
#include "common/httputil/httputil.h"
#include "common/requester/requester.h"

namespace morvex::startup {

Subsystems DefaultSubsystems() {
  Subsystems s;
  s.server = standin::NewServerAccess();
  s.events = standin::NewEvents(s.server);
  s.tasks = standin::NewTaskEngine();
  s.channels = standin::NewChannels();
  s.commanders = standin::NewCommanders();
  s.ipc = standin::NewLocalIpc();
  s.update = standin::NewSelfUpdate();
  s.state = standin::NewStateManager();
  return s;
}

namespace standin {
namespace {

// The one line each stand-in writes.
void NotYet(std::string_view operation) {
  log::GetLogger()
      .WithField("standin", true)
      .Infof("{}: not available in this build yet", operation);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// --- server access ---

class EnvironmentProvider final : public requester::APIServerProvider,
                                  public requester::CACertificateProvider {
 public:
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger&) override { return {}; }
  std::string Name() override { return "EnvironmentVariableProvider"; }
  base::Result<std::string> ServerDomain(const log::FieldLogger& logger) override {
    std::string host = Env("MORVEX_PELLON_SERVER_HOST");
    if (host.empty()) return base::Fail(requester::ErrNotProvided());
    logger.Infof("Get host from env MORVEX_PELLON_SERVER_HOST: {}", host);
    return host;
  }
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override {
    std::string path = Env("MORVEX_PELLON_CERT_PATH");
    if (path.empty()) return base::Fail(requester::ErrNotProvided());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return base::Fail(base::Wrapf(base::Error::FromErrno("open " + path),
                                    "failed to open CA certificate file configured in "
                                    "MORVEX_PELLON_CERT_PATH"));
    }
    std::ostringstream pem;
    pem << in.rdbuf();
    return pem.str();
  }
};

class ServerAccessStandIn final : public ServerAccess {
 public:
  void InstallRegionCheck() override {
    InstallProviders();
    NotYet("CheckQzuRegionByZoneID as the special-region check");
  }
  std::string GetServerHost() override {
    InstallProviders();
    std::lock_guard lock(mu_);
    if (host_.empty()) {
      log::Logger& logger = log::GetLogger();
      auto domain = requester::GetServerDomain(logger);
      if (!domain) {
        logger.WithError(domain.error()).Error("Failed to determine API server domain");
      } else {
        host_ = *domain;
      }
    }
    return host_;
  }
  void CheckFingerprint() override { NotYet("CheckFingerprint"); }

 private:
  void InstallProviders() {
    std::call_once(installed_, [] {
      auto env = std::make_shared<EnvironmentProvider>();
      requester::SetRootCAProviders({env});
      requester::SetAPIServerProviders({env});
      requester::SetRegionIdProviders({});
    });
  }

  std::once_flag installed_;
  std::mutex mu_;
  std::string host_;
};

// --- metrics events ---

std::string CommonInfo() {
  static const std::string text = [] {
    nlohmann::ordered_json j;
    j["arch"] = osutil::GetOsArch();
    j["instanceId"] = "unknown";
    j["osVersion"] = osutil::GetVersion();
    j["virtualType"] = osutil::GetVirtualType();
    j["distribution"] = osutil::PlatformName().value + " " + osutil::PlatformVersion().value;
    j["kernelVersion"] = osutil::GetKernelVersion();
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }();
  return text;
}

class EventsStandIn final : public Events {
 public:
  explicit EventsStandIn(std::shared_ptr<ServerAccess> server) : server_(std::move(server)) {}

  void ReportStartup(const std::vector<std::string>& keywords) override {
    Background(EventJson("agent.startup", "STARTUP", "INFO", keywords));
  }
  void ReportStoppedSync(const std::vector<std::string>& keywords) override {
    Post(Url(), EventJson("agent.stopped", "STOPPED", "INFO", keywords));
  }
  void ReportLastPanic(const std::vector<std::string>& keywords) override {
    Background(EventJson("agent.last.panic", "PANIC", "INFO", keywords));
  }

 private:
  std::string Url() const { return "https://" + server_->GetServerHost() + "/tarsk/api/metrics"; }
  void Background(std::string body) {
    std::string url = Url();
    std::thread([url = std::move(url), body = std::move(body)] { Post(url, body); }).detach();
  }
  static void Post(const std::string& url, const std::string& body) {
    log::Logger& logger = log::GetLogger();
    auto request = httputil::NewPostReq(logger, requester::GetHTTPTransport(logger), "json", 5,
                                        requester::GetExtraHTTPHeaders(logger).headers);
    auto reply = request.Send(url, body);
    if (!reply) {
      logger.WithError(reply.error()).Errorf("POST {} failed", url);
    } else {
      logger.Infof("POST {} answered {}", url, reply->status);
    }
  }

  std::shared_ptr<ServerAccess> server_;
};

// --- logging stand-ins ---

class TaskEngineStandIn final : public TaskEngine {
 public:
  void EnableFetching() override { NotYet("Task fetching"); }
  bool StartupFetched() override { return false; }
  int Fetch(bool, const std::string&, int) override {
    NotYet("Fetch");
    return 0;
  }
};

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
  void InitCommanderManager(const std::string&) override { NotYet("InitCommanderManager"); }
  void InitPluginCheckTimer() override { NotYet("InitPluginCheckTimer"); }
};

class LocalIpcStandIn final : public LocalIpc {
 public:
  void InitKeyStore() override { NotYet("cryptdata Init"); }
  void ListenAndServe() override { NotYet("Local IPC server"); }
};

class SelfUpdateStandIn final : public SelfUpdate {
 public:
  base::Result<void> SafeBootstrapUpdate(std::chrono::seconds, std::chrono::seconds) override {
    NotYet("SafeBootstrapUpdate");
    return {};
  }
  base::Result<void> InitCheckUpdateTimer() override {
    NotYet("InitCheckUpdateTimer");
    return {};
  }
  void ReportLastOsPanic() override { NotYet("ReportLastOsPanic"); }
  base::Result<void> CheckKdumpTimer() override {
    NotYet("CheckKdumpTimer");
    return {};
  }
  void StartSelfKillMon() override { NotYet("StartSelfKillMon"); }
};

class StateManagerStandIn final : public StateManager {
 public:
  base::Result<void> InitStateManagerTimer() override {
    NotYet("InitStateManagerTimer");
    return {};
  }
};

}  // namespace

std::string EventJson(const std::string& eventId, const std::string& category,
                      const std::string& level, const std::vector<std::string>& keywords) {
  std::string keywordText;
  if (keywords.size() >= 2) {
    std::map<std::string, std::string> pairs;
    for (size_t i = 0; i + 1 < keywords.size(); i += 2) pairs[keywords[i]] = keywords[i + 1];
    keywordText =
        nlohmann::json(pairs).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  nlohmann::ordered_json j;
  j["eventId"] = eventId;
  j["category"] = category;
  j["subCategory"] = "";
  j["eventLevel"] = level;
  j["eventTime"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  j["common"] = CommonInfo();
  j["keywords"] = keywordText;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<ServerAccess> NewServerAccess() { return std::make_shared<ServerAccessStandIn>(); }
std::shared_ptr<Events> NewEvents(std::shared_ptr<ServerAccess> server) {
  return std::make_shared<EventsStandIn>(std::move(server));
}
std::shared_ptr<TaskEngine> NewTaskEngine() { return std::make_shared<TaskEngineStandIn>(); }
std::shared_ptr<Channels> NewChannels() { return std::make_shared<ChannelsStandIn>(); }
std::shared_ptr<Commanders> NewCommanders() { return std::make_shared<CommandersStandIn>(); }
std::shared_ptr<LocalIpc> NewLocalIpc() { return std::make_shared<LocalIpcStandIn>(); }
std::shared_ptr<SelfUpdate> NewSelfUpdate() { return std::make_shared<SelfUpdateStandIn>(); }
std::shared_ptr<StateManager> NewStateManager() { return std::make_shared<StateManagerStandIn>(); }

}  // namespace standin
}  // namespace morvex::startup
