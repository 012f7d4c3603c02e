#include "agent/startup/startup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "agent/checkagentpanic/checkagentpanic.h"
#include "agent/install/install.h"
#include "agent/taskengine/timermanager/timer_manager.h"
#include "agent/util/daemon/daemon.h"
#include "base/wraptask.h"
#include "common/apiserver/provider_children.h"
#include "common/flagging/flagging.h"
#include "common/util/core/util.h"
#include "common/util/osutil/osutil.h"
#include "service/single/single.h"

namespace morvex::startup {
namespace {

using std::chrono::seconds;

constexpr const char* kSingleLockName = "MorvexPellonClientSingleLock";
constexpr seconds kFirstHostWait{3};
constexpr seconds kLongestHostWait{180};
constexpr seconds kBootstrapPreparation{40};
constexpr seconds kBootstrapDownload{30};
constexpr seconds kSelfMonitorDelay{180};
constexpr auto kStopReportLimit = seconds(2);

// The process's single-instance lock, kept for the life of the process.
single::Single& SingleAppLock() {
  static single::Single lock(kSingleLockName);
  return lock;
}

// Set once by the stop report's task; waited for by Stop.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void WaitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return done; });
  }
};

// The stop event with the reason "shutdown" while the system shuts down, else "unknown".
void ReportStop(Events& events,
                const std::function<base::Result<bool>(const base::Context&)>& isSystemShutdown,
                const base::Context& ctx) {
  std::string reason = "unknown";
  auto shutdown = isSystemShutdown(ctx);
  if (!shutdown) {
    log::GetLogger().WithError(shutdown.error()).Error("IsSystemShutdown");
  } else if (*shutdown) {
    reason = "shutdown";
  }
  events.ReportStoppedSync({"reason", reason});
}

Seams WithDefaults(Seams seams) {
  if (!seams.sleep) seams.sleep = [](seconds d) { std::this_thread::sleep_for(d); };
  if (!seams.isColdstart) seams.isColdstart = [] { return flagging::IsColdstart(); };
  if (!seams.isSystemShutdown) seams.isSystemShutdown = osutil::IsSystemShutdown;
  return seams;
}

}  // namespace

program::program(Subsystems subsystems, std::string version, std::string gitHash, Seams seams)
    : s_(std::move(subsystems)),
      version_(std::move(version)),
      gitHash_(std::move(gitHash)),
      seams_(WithDefaults(std::move(seams))) {}

base::Result<void> program::Start(service::Service&) {
  // run installs the agent's own handler and guards its later steps with it.
  if (auto started = base::StartWithDefaultPanicHandler([this] { run(); }); !started) {
    return base::Fail(base::Errorf("start the agent: {}", started.error()));
  }
  return {};
}

base::Result<void> program::Stop(service::Service&) {
  log::Logger& logger = log::GetLogger();
  logger.Info("Stopping ......");
  // A provider program still running would outlive the agent.
  apiserver::KillProviderChildren();
  if (Started()) {
    // The report may outlive the wait (and this object): it holds what it uses.
    auto done = std::make_shared<Done>();
    base::Context ctx = base::Context::WithTimeout(kStopReportLimit);
    auto started = base::StartWithDefaultPanicHandler(
        [events = s_.events, isShutdown = seams_.isSystemShutdown, done, ctx] {
          ReportStop(*events, isShutdown, ctx);
          done->Set();
        });
    if (started) {
      done->WaitFor(kStopReportLimit);
    } else {
      logger.WithError(started.error()).Error("Failed to report the agent's stop");
    }
  }
  logger.Info("Stopped");
  return {};
}

void program::reportAgentStop(const base::Context& ctx) {
  ReportStop(*s_.events, seams_.isSystemShutdown, ctx);
}

void program::initConfiguration(const log::FieldLogger& logger) {
  flagging::InitConfig(logger);
  (void)flagging::RegisterCallbackAndApply(
      logger, {{flagging::kPellonDaemonActive, daemon::OperatePellonDaemon}});
}

void program::run() {
  log::Logger& logger = log::GetLogger();
  logger.Infof("Starting...... version: {} githash: {}", version_, gitHash_);

  if (auto locked = SingleAppLock().CheckLock();
      !locked && locked.error().Is(single::ErrAlreadyRunning())) {
    logger.Fatal("another instance of the app is already running, exiting");
  }

  checkagentpanic::RedirectStdouterr();
  initConfiguration(logger.WithField("phase", "InitConfig"));

  if (auto timers = timermanager::InitTimerManager(); !timers) {
    logger.Fatalf("Failed to initialize timer manager: {}", timers.error());
  }

  s_.server->InstallRegionCheck();
  s_.channels->TryStartGshellChannel();

  std::error_code cwdErr;
  auto cwd = std::filesystem::current_path(cwdErr);
  if (cwdErr) {
    logger.WithField("error", cwdErr.message()).Error("Failed to obtain current working directory");
  } else {
    logger.Infof("Current working directory is: {}", cwd.string());
  }

  std::string host;
  seconds wait = kFirstHostWait;
  while ((host = s_.server->GetServerHost()).empty()) {
    logger.Info("GET_HOST_ERROR");
    seams_.sleep(wait);
    wait = std::min(wait * 2, kLongestHostWait);
  }
  logger.Infoln("GET_HOST_OK ", host);

  std::shared_ptr<Channels> channels = s_.channels;
  base::SetDefaultPanicHandler([channels](const std::string& failure, const std::string& stack) {
    channels->LogAndReportPanic(failure, stack);
  });
  // From here on a failure of the sequence itself goes to the default handler as it is
  // when the failure happens.
  base::CallWithPanicHandler([this] { runGuarded(); },
                             [](const std::string& failure, const std::string& stack) {
                               base::CallDefaultPanicHandler(failure, stack);
                             });
}

void program::runGuarded() {
  log::Logger& logger = log::GetLogger();
  std::shared_ptr<Channels> channels = s_.channels;
  std::shared_ptr<Events> events = s_.events;

  base::CallWithPanicHandler(
      [events] {
        checkagentpanic::CheckAgentPanic([events](const std::vector<std::string>& keywords) {
          events->ReportLastPanic(keywords);
        });
      },
      [channels](const std::string& failure, const std::string& stack) {
        channels->LogAndReportIgnorePanic(failure, stack);
      });

  s_.server->CheckFingerprint();

  if (auto updated = s_.update->SafeBootstrapUpdate(kBootstrapPreparation, kBootstrapDownload);
      !updated) {
    logger.Errorf("Failed to check update when starting: {}", updated.error());
  }
  if (auto timer = s_.update->InitCheckUpdateTimer(); !timer) {
    logger.Fatalf("Failed to initialize update checker: {}", timer.error());
  }

  if (auto crlf = flagging::DetectNormalizingCRLFDisabled(); crlf && *crlf) {
    logger.Warn("CRLF-normalization has been disabled due to configuration");
  }
  if (auto ring = flagging::DetectTaskOutputRingbufferDisabled(); ring && *ring) {
    logger.Warn("TaskOutput-Ringbuffer has been disabled due to configuration");
  }

  channels->StartChannelMgr();
  channels->RegisterActionWhenNetRecover(
      {{"SelectAvailableChannel", [channels] { channels->OnNetworkRecover(); }}});
  if (auto heartbeat = channels->InitHeartbeatTimer(); !heartbeat) {
    logger.Fatalf("Failed to initialize heartbeat: {}", heartbeat.error());
  }

  s_.ipc->InitKeyStore();
  s_.commanders->InitCommanderManager("");
  std::shared_ptr<LocalIpc> ipc = s_.ipc;
  if (auto serving = base::StartWithDefaultPanicHandler([ipc] { ipc->ListenAndServe(); });
      !serving) {
    logger.WithError(serving.error()).Error("Failed to start the local API server");
  }

  channels->PingwithRetries(3);
  s_.tasks->EnableFetching();

  logger.Info("Started successfully");
  std::cout << "Started successfully" << std::endl;
  started_->Set();

  base::CallWithDefaultPanicHandler([&] {
    auto cold = seams_.isColdstart();
    if (!cold) {
      logger.WithError(cold.error()).Error("Error encountered when detecting cold-start flag");
    } else {
      events->ReportStartup(
          {"type", *cold ? "cold start" : "not cold start", "osName", osutil::GetVersion()});
    }
    if (s_.tasks->StartupFetched()) {
      logger.Info("Startup tasks has been fetched together with kick_off tasks");
    } else {
      (void)s_.tasks->Fetch(false, "", 0);
    }
  });

  base::CallWithDefaultPanicHandler([this] { lateStart(); });
}

void program::lateStart() {
  log::Logger& logger = log::GetLogger();
  auto cold = seams_.isColdstart();
  if (!cold || *cold) {
    std::shared_ptr<SelfUpdate> update = s_.update;
    if (auto reporting =
            base::StartWithDefaultPanicHandler([update] { update->ReportLastOsPanic(); });
        !reporting) {
      logger.WithError(reporting.error()).Error("Failed to report the last OS panic");
    }
  }
  if (auto state = s_.state->InitStateManagerTimer(); !state) {
    logger.Errorf("Failed to initialize statemanager: {}", state.error());
  }
  s_.commanders->InitPluginCheckTimer();
  if (auto kdump = s_.update->CheckKdumpTimer(); !kdump) {
    logger.Errorln("Failed to StartKdumpCheckTimer: ", kdump.error());
  } else {
    logger.Info("Start StartKdumpCheckTimer");
  }
  logger.Info("Start StartVirtIoVersionReport success");
  seams_.sleep(kSelfMonitorDelay);
  logger.Info("Start PerfMon ......");
  s_.update->StartSelfKillMon();
}

base::Result<void> RunServiceAction(std::string_view action, std::ostream& out,
                                    std::string_view version, std::string_view gitHash) {
  // The one place the agent blocks the termination signals (the contract is described at
  // service::BlockTerminationSignals): before any thread starts, so they reach only the
  // wrapper's wait. The other actions leave them their default effect.
  if (action == "run") service::BlockTerminationSignals();
  // Lives for the process: the start-up task and the stop report use it to the end.
  static program* agent =
      new program(DefaultSubsystems(), std::string(version), std::string(gitHash));
  auto done = install::RunServiceAction(action, *agent, util::IsSystemdLinux(), out);
  if (action == "run" && done) {
    // Nothing was stopped: timers, channels and tasks still run. End here, before static
    // objects they may use are destroyed under them.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return done;
}

}  // namespace morvex::startup
