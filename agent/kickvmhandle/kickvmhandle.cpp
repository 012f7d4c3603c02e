#include "agent/kickvmhandle/kickvmhandle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "agent/qzuwrite/qzuwrite.h"
#include "agent/taskengine/fetch.h"
#include "agent/taskengine/session.h"
#include "agent/update/update.h"
#include "base/utf8.h"
#include "base/wraptask.h"
#include "cli/flag.h"
#include "cli/parser.h"
#include "common/httpbase/user_agent.h"
#include "common/pathutil/pathutil.h"
#include "common/process/process.h"
#include "common/util/versionutil/versionutil.h"

namespace morvex::kickvmhandle {
namespace {

constexpr int kProgramTimeLimit = 10;
constexpr const char* kServiceProgram = "morvex-service";
constexpr const char* kUpdaterProgram = "morvex_pellon_update";

std::mutex hooksMu;
Hooks& CurrentHooks() {
  static Hooks hooks = DefaultHooks();
  return hooks;
}

const log::FieldLogger& Log() { return log::GetLogger(); }

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    size_t blank = line.find(' ', start);
    words.emplace_back(line.substr(start, blank - start));
    if (blank == std::string_view::npos) return words;
    start = blank + 1;
  }
}

// --- handlers ---

base::Result<void> RunIgnored(const Hooks& h, const std::string& program,
                              std::vector<std::string> args) {
  (void)h.run(program, args, kProgramTimeLimit);
  return {};
}

base::Result<void> stopAgent(const std::vector<std::string>&) {
  Log().Info("stopAgant");
  return RunIgnored(GetHooks(), kServiceProgram, {"--stop"});
}

base::Result<void> removeAgent(const std::vector<std::string>&) {
  Log().Info("removeAgant");
  Hooks h = GetHooks();
  RunIgnored(h, kServiceProgram, {"--remove"});
  return RunIgnored(h, kServiceProgram, {"--stop"});
}

base::Result<void> updateAgent(const std::vector<std::string>&) {
  Log().Info("updateAgant");
  auto dir = pathutil::GetCurrentPath();
  if (!dir) return base::Fail(dir.error());
  return RunIgnored(GetHooks(), *dir + "/" + kUpdaterProgram, {"--check_update"});
}

void rollbackTo(const std::string& version) {
  Hooks h = GetHooks();
  auto cmp = compareWithCurrentVersion(version, h.currentVersion());
  if (!cmp) {
    Log().Error("Kick rollback, compare with current version failed: ", cmp.error().Message());
  } else if (*cmp < 0) {
    if (auto r =
            h.update->updateWithLocalDir(std::string(utf8::TrimSpace(version)), "KickRollback");
        !r) {
      Log().Error("Kick rollback failed: ", r.error().Message());
    }
  } else {
    Log().Error("Kick rollback need a lower version");
  }
}

void upgradeTo(const std::string& version) {
  Hooks h = GetHooks();
  auto cmp = compareWithCurrentVersion(version, h.currentVersion());
  if (!cmp) {
    Log().Error("Kick upgrade, compare with current version failed: ", cmp.error().Message());
  } else if (*cmp > 0) {
    if (auto r =
            h.update->UpgradeWithLocalDir(std::string(utf8::TrimSpace(version)), "KickUpgrade");
        !r) {
      Log().WithError(r.error()).Error("Kick upgrade failed, try to trigger update check");
      if (!h.update->IsErrUpdateIsDisabled(r.error())) h.update->TriggerUpdateCheck();
    }
  } else {
    Log().Error("Kick upgrade need a higher version");
  }
}

// Starts f(first parameter) on a task of its own; without parameters logs "params invalid".
base::Result<void> WithFirstParamOnTask(const std::vector<std::string>& params,
                                        std::function<void(const std::string&)> f) {
  GetHooks().go([params, f = std::move(f)] {
    if (params.empty()) {
      Log().Errorf("params invalid {}", fmt::format("[{}]", fmt::join(params, " ")));
      return;
    }
    f(params[0]);
  });
  return {};
}

// Logs the line, then starts the fetch of the first parameter's task.
handleFunc FetchTask(const char* line) {
  return [line](const std::vector<std::string>& params) -> base::Result<void> {
    Log().Info(line);
    if (params.empty()) return base::Fail(base::Error("params error"));
    Hooks h = GetHooks();
    std::string id = params[0];
    h.go([fetch = h.fetch, id] { fetch(true, id, 0); });
    return {};
  };
}

// A switch of a kick's option set.
cli::Flag Switch(std::string name) {
  return cli::Flag{.Name = std::move(name), .AssignedMode = cli::AssignedSwitch};
}

// Options of a kick, parsed without printing: unknown ones (help included) are errors,
// plain words are ignored.
class KickOptions final : public cli::FlagDetector {
 public:
  explicit KickOptions(std::vector<cli::Flag> flags) {
    for (auto& f : flags) set_.Add(std::move(f));
  }
  base::Result<void> Parse(const std::vector<std::string>& params) {
    cli::Parser parser(params, *this);
    auto all = parser.ReadAll();
    if (all.error) return base::Fail(*all.error);
    return {};
  }
  bool Given(std::string_view name) const {
    auto* f = set_.Get(name);
    return f != nullptr && f->IsAssigned();
  }
  std::string Value(std::string_view name) const { return set_.GetValue(name).first; }

  base::Result<cli::Flag*> DetectLong(std::string_view name) override {
    if (cli::Flag* f = set_.Get(name)) return f;
    return base::Fail(base::Errorf("unknown flag: --{}", name));
  }
  base::Result<cli::Flag*> DetectShorthand(char32_t c) override {
    return base::Fail(base::Errorf("unknown shorthand flag: '{}'", cli::EncodeCodePoint(c)));
  }

 private:
  cli::FlagSet set_;
};

std::string ParamsText(const std::vector<std::string>& params) {
  return fmt::format("[{}]", fmt::join(params, " "));
}

base::Result<void> requestNetworkStatus(const std::vector<std::string>& params) {
  auto logger = Log().WithField("module", "requestNetworkStatus");
  logger.Info("params: ", ParamsText(params));
  KickOptions opts({Switch("refresh"), Switch("vpc"), Switch("classic")});
  if (auto r = opts.Parse(params); !r) {
    logger.WithField("params", ParamsText(params))
        .WithError(r.error())
        .Error("Failed to parse parameters of `kick_vm status network` action");
    return base::Fail(ErrStatusNetworkInvalidParameters());
  }
  const bool refresh = opts.Given("refresh"), vpc = opts.Given("vpc"),
             classic = opts.Given("classic");
  auto refuse = [&](std::string_view why) {
    logger.WithField("params", ParamsText(params)).Error(why);
    return base::Fail(ErrStatusNetworkInvalidParameters());
  };
  if (!refresh) {
    if (!vpc && !classic) return {};
    return refuse(
        "Network category options --vpc and --classic can only be specified when --refresh is "
        "specified at first");
  }
  if (vpc && classic)
    return refuse("Network category options --vpc and --classic are contradictory");
  if (!vpc && !classic) {
    return refuse("One of network category option --vpc or --classic must be specified");
  }
  Hooks h = GetHooks();
  h.setNetworkCategory(vpc ? "vpc" : "classic");
  h.requestNetcheck(std::string(checknet::kForceOnce));
  return {};
}

base::Result<void> requestCollectNetConf(const std::vector<std::string>& params) {
  auto logger = Log().WithField("module", "requestCollectNetConf");
  KickOptions opts({cli::Flag{.Name = "taskId", .AssignedMode = cli::AssignedSingle}});
  if (auto r = opts.Parse(params); !r) {
    logger.WithField("params", ParamsText(params))
        .WithError(r.error())
        .Error("Failed to parse parameters of `kick_vm status collectNetConf` action");
    return base::Fail(r.error());
  }
  std::string taskId = opts.Value("taskId");
  if (taskId.empty()) {
    logger.Error("`taskId` missing");
    return base::Fail(base::Error("param `taskId` missing"));
  }
  auto result = GetHooks().invokeCollection(logger, taskId);
  logger.Infof("exit code {}, err: {}", result.exitCode,
               result.err ? result.err->Message() : std::string("<nil>"));
  return {};
}

const Route agentRoute = {
    {"stop", stopAgent},
    {"remove", removeAgent},
    {"update", updateAgent},
    {"rollback", [](const auto& p) { return WithFirstParamOnTask(p, rollbackTo); }},
    {"upgrade", [](const auto& p) { return WithFirstParamOnTask(p, upgradeTo); }},
};
const Route taskRoute = {{"run", FetchTask("runTask")}, {"stop", FetchTask("stopTask")}};
const Route fileRoute = {{"create", FetchTask("runFileTask")}, {"stop", FetchTask("stopFileTask")}};
const Route sessionRoute = {
    {"start",
     [](const auto& p) {
       return WithFirstParamOnTask(p, [](const std::string& id) { GetHooks().fetch(true, id, 1); });
     }},
    {"stop",
     [](const auto& p) {
       return WithFirstParamOnTask(p, [](const std::string& id) {
         auto sessions = GetHooks().sessions;
         if (sessions->ContainsTask(id)) {
           Log().Info("stop session ", id);
           sessions->StopTask(id);
         } else {
           Log().Error("stop session failed");
         }
       });
     }},
};
const Route statusRoute = {{"network", requestNetworkStatus},
                           {"collectNetConf", requestCollectNetConf}};

// --- the subsystems behind the actions ---

// The agent's self-update.
class SelfUpdate final : public UpdateControl {
 public:
  bool CriticalActionRunning() override { return update::criticalActionRunning().IsSet(); }
  base::Result<void> updateWithLocalDir(const std::string& version,
                                        const std::string& reason) override {
    return update::updateWithLocalDir(version, reason);
  }
  base::Result<void> UpgradeWithLocalDir(const std::string& version,
                                         const std::string& reason) override {
    return update::UpgradeWithLocalDir(version, reason);
  }
  bool IsErrUpdateIsDisabled(const base::Error& err) override {
    return err.Is(update::ErrUpdateIsDisabled());
  }
  void TriggerUpdateCheck() override { update::TriggerUpdateCheck(); }
};

// The task engine's registry of running sessions.
class TaskEngineSessions final : public SessionRegistry {
 public:
  bool ContainsTask(const std::string& channelId) override {
    return taskengine::GetSessionFactory().ContainsTask(channelId);
  }
  void StopTask(const std::string& channelId) override {
    auto [task, found] = taskengine::GetSessionFactory().GetTask(channelId);
    if (found && task) task->StopTask();
  }
};

}  // namespace

bool ActionHandle::CheckAction() const {
  for (const auto& [word, f] : route_) {
    if (word == action) return true;
  }
  return false;
}

base::Result<void> ActionHandle::DoAction() {
  for (const auto& [word, f] : route_) {
    if (word == action) return f(params);
  }
  return base::Fail(base::Error("no action found"));
}

AgentHandle::AgentHandle(std::string a, std::vector<std::string> p)
    : ActionHandle(agentRoute, std::move(a), std::move(p)) {}
TaskHandle::TaskHandle(std::string a, std::vector<std::string> p)
    : ActionHandle(taskRoute, std::move(a), std::move(p)) {}
SessionHandle::SessionHandle(std::string a, std::vector<std::string> p)
    : ActionHandle(sessionRoute, std::move(a), std::move(p)) {}
FileHandle::FileHandle(std::string a, std::vector<std::string> p)
    : ActionHandle(fileRoute, std::move(a), std::move(p)) {}
StatusHandle::StatusHandle(std::string a, std::vector<std::string> p)
    : ActionHandle(statusRoute, std::move(a), std::move(p)) {}

base::Result<void> VerifyHandle::DoAction() {
  GetHooks().setQzuToken(log::GetLogger().WithField("kickHandle", "verifyHandle"), "code", code);
  return {};
}

std::unique_ptr<KickHandle> ParseOption(std::string_view line) {
  std::vector<std::string> words = Split(line);
  if (words.size() < 2) return nullptr;
  const std::string& type = words[1];
  if (type == "noop") return std::make_unique<HealthCheckHandle>();
  if (words.size() < 3) return nullptr;
  if (type == "verify") return std::make_unique<VerifyHandle>(words[2]);
  std::string action = words[2];
  std::vector<std::string> params(words.begin() + 3, words.end());
  if (type == "agent") return std::make_unique<AgentHandle>(std::move(action), std::move(params));
  if (type == "task") return std::make_unique<TaskHandle>(std::move(action), std::move(params));
  if (type == "session") {
    return std::make_unique<SessionHandle>(std::move(action), std::move(params));
  }
  if (type == "file") return std::make_unique<FileHandle>(std::move(action), std::move(params));
  if (type == "status") {
    return std::make_unique<StatusHandle>(std::move(action), std::move(params));
  }
  return nullptr;
}

const base::Error& ErrStatusNetworkInvalidParameters() {
  static const base::Error e("Invalid parameters for `kick_vm status network` action");
  return e;
}

base::Result<int> compareWithCurrentVersion(std::string_view newVersion,
                                            std::string_view currentVersion) {
  // The first two numbers: the version line a kick may move within.
  auto mainFields = [](std::string_view v) { return v.substr(0, v.find('.', v.find('.') + 1)); };
  std::string_view trimmed = utf8::TrimSpace(newVersion);
  if (!versionutil::IsFourPartVersion(trimmed)) {
    return base::Fail(base::Error("new version format invalid"));
  }
  if (!versionutil::IsFourPartVersion(currentVersion)) {
    return base::Fail(base::Error("current version format invalid"));
  }
  if (mainFields(trimmed) != mainFields(currentVersion)) {
    return base::Fail(base::Error("main fields not match"));
  }
  return versionutil::CompareVersion(trimmed, currentVersion);
}

Hooks DefaultHooks() {
  Hooks h;
  h.fetch = [](bool fromKick, const std::string& taskId, int taskType) {
    (void)taskengine::Fetch(fromKick, taskId, taskType);
  };
  h.run = [](const std::string& program, const std::vector<std::string>& args, int seconds) {
    process::ProcessCmd cmd;
    return cmd.SyncRunSimple(program, args, seconds);
  };
  h.setQzuToken = qzuwrite::SetQzuToken;
  h.requestNetcheck = checknet::RequestNetcheck;
  h.setNetworkCategory = [](const std::string& c) { checknet::networkCategoryCache().Set(c); };
  h.invokeCollection = checknet::invokeCollection;
  h.currentVersion = [] { return httpbase::AgentVersion(); };
  h.go = [](std::function<void()> f) {
    if (auto started = base::StartWithDefaultPanicHandler(std::move(f)); !started) {
      log::GetLogger().Errorf("Failed to start kick action: {}", started.error().Message());
    }
  };
  h.update = std::make_shared<SelfUpdate>();
  h.sessions = std::make_shared<TaskEngineSessions>();
  return h;
}

Hooks GetHooks() {
  std::lock_guard lock(hooksMu);
  return CurrentHooks();
}

void SetHooks(Hooks hooks) {
  std::lock_guard lock(hooksMu);
  CurrentHooks() = std::move(hooks);
}

}  // namespace morvex::kickvmhandle
