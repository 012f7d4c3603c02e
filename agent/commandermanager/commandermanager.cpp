#include "agent/commandermanager/commandermanager.h"

#include <fmt/ranges.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "agent/pluginmanager/checktimer.h"
#include "agent/pluginmanager/pluginmanager.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "base/uuid.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/fileutil/fileutil.h"
#include "common/vyqpluginmanager/install.h"
#include "interprocess/commander/server/server.h"

namespace morvex::commandermanager {

using base::Fail;
using vyqpluginmanager::PluginInfo;

namespace {

constexpr int kInstallSeconds = 30;

// The process-wide registry. The manager lock `l` is held through whole operations, a
// start and its handshake wait included; the registration handler, which runs meanwhile,
// reads the commander table under its own short lock and the token table under its own.
struct CommanderManager {
  std::mutex l;
  std::map<std::string, std::string> needUpdate;  // under l

  std::mutex tableLock;  // written only while l is held as well
  std::map<std::string, std::shared_ptr<Commander>> commanders;

  std::mutex tokenLock;
  std::map<std::string, std::string> handshakeToken;
};

CommanderManager& Manager() {
  static CommanderManager m;
  return m;
}

std::shared_ptr<Commander> Find(const std::string& name) {
  CommanderManager& m = Manager();
  std::lock_guard lock(m.tableLock);
  auto it = m.commanders.find(name);
  return it == m.commanders.end() ? nullptr : it->second;
}

void SetToken(const std::string& name, const std::string& token) {
  CommanderManager& m = Manager();
  std::lock_guard lock(m.tokenLock);
  m.handshakeToken[name] = token;
}

void DropToken(const std::string& name) {
  CommanderManager& m = Manager();
  std::lock_guard lock(m.tokenLock);
  m.handshakeToken.erase(name);
}

base::Error NotFoundError(const std::vector<std::string>& messages) {
  return taskerrors::NewLoadCommanderFailedError(fmt::format("{}", fmt::join(messages, ". ")));
}

// loadCommanderFromLocal with the manager lock held.
base::Result<void> LoadLocked(const std::string& name) {
  auto records =
      pluginmanager::LoadAllPluginFromLocal(std::string(vyqpluginmanager::kPluginTypeCommander));
  if (!records) return Fail(records.error());
  auto& logger = log::GetLogger();
  if (records->empty()) {
    logger.Warn("no commander found");
    if (name.empty()) return {};
    return Fail(pluginmanager::ErrNotFound());
  }
  // The path is named even when it could not be created.
  auto pluginDir = pathutil::GetPluginPath();
  const std::string d = pluginDir ? *pluginDir : pathutil::PathOf(pluginDir.error());
  const std::string t = TempDir();
  bool loaded = false;
  for (const PluginInfo& record : *records) {
    if (!name.empty() && record.Name != name) continue;
    auto config = NewCommanderConfig(record, d, t);
    if (!config) {
      logger.WithFields({{"name", record.Name}, {"version", record.Version}})
          .WithError(config.error())
          .Error("commander not loaded");
      continue;
    }
    if (!fileutil::CheckFileIsExist(config->CmdPath)) {
      logger.Errorf("Commander {} found in local but the cmdPath[{}] not exist", record.Name,
                    config->CmdPath);
      continue;
    }
    auto commander = Commander::NewCommander(std::move(*config));
    {
      CommanderManager& m = Manager();
      std::lock_guard lock(m.tableLock);
      m.commanders[record.Name] = std::move(commander);
    }
    logger.WithFields({{"name", record.Name}, {"version", record.Version}})
        .Info("commander loaded");
    loaded = true;
  }
  if (name.empty() || loaded) return {};
  return Fail(pluginmanager::ErrNotFound());
}

}  // namespace

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

base::Result<CommanderConfig> NewCommanderConfig(const PluginInfo& record,
                                                 const std::string& pluginDir,
                                                 const std::string& tempDir) {
  if (!vyqpluginmanager::IsOnePathComponent(record.Name) ||
      !vyqpluginmanager::IsOnePathComponent(record.Version)) {
    return Fail(base::Errorf("name[{}] or version[{}] is not a single path component", record.Name,
                             record.Version));
  }
  const std::string versionDir = pathutil::Join(pluginDir, record.Name, record.Version);
  auto cmdPath = vyqpluginmanager::EntryPointIn(versionDir, record.RunPath);
  if (!cmdPath) {
    return Fail(base::Errorf("runPath[{}] lies outside {}", record.RunPath, versionDir));
  }
  const auto& info = record.CommanderInfo;
  // Joined below T and cleaned; a name that would lead out of T is refused.
  auto pidFile = vyqpluginmanager::EntryPointIn(tempDir, info.PidFile);
  if (!pidFile) return Fail(base::Errorf("pidFile[{}] lies outside {}", info.PidFile, tempDir));
  std::string endpointPath = info.EndpointFile;
  if (info.EndpointType != "npipe") {
    auto inside = vyqpluginmanager::EntryPointIn(tempDir, info.EndpointFile);
    if (!inside) {
      return Fail(base::Errorf("endpointFile[{}] lies outside {}", info.EndpointFile, tempDir));
    }
    endpointPath = *inside;
  }
  CommanderConfig config;
  config.CommanderName = record.Name;
  config.CmdPath = std::move(*cmdPath);
  config.PidFile = std::move(*pidFile);
  config.Endpoint = messagebus::buses::Endpoint(info.EndpointType, std::move(endpointPath));
  config.Version = record.Version;
  config.ApiVersion = info.ApiVersion;
  return config;
}

void InitCommanderManager(const std::string& name) {
  CommanderManager& m = Manager();
  {
    std::lock_guard lock(m.l);
    m.needUpdate.clear();
    {
      std::lock_guard table(m.tableLock);
      m.commanders.clear();
    }
    std::lock_guard tokens(m.tokenLock);
    m.handshakeToken.clear();
  }
  commander::server::SetCommanderLookup(
      [](const std::string& pluginName, const std::string& token)
          -> base::Result<std::shared_ptr<commander::server::PendingCommander>> {
        auto found = getCommanderWhenHandshake(pluginName, token);
        if (!found) return Fail(found.error());
        return *found;
      });

  auto dir = pathutil::GetPluginPath();
  if (!dir) {
    log::GetLogger().WithError(dir.error()).Error("InitCommanderManager: get PLUGINDIR failed.");
    return;
  }
  vyqpluginmanager::SetPLUGINDIR(*dir);
  (void)loadCommanderFromLocal(name);
  pluginmanager::SetUpdateHandler([](const std::string& plugin, const std::string& version) {
    return markUpdate(plugin, version);
  });
}

base::Result<void> loadCommanderFromLocal(const std::string& name) {
  std::lock_guard lock(Manager().l);
  return LoadLocked(name);
}

base::Result<void> installCommanderFromOnline(const std::string& name, const std::string& version) {
  auto& logger = log::GetLogger();
  auto plugin = pluginmanager::QueryPluginFromOnline(
      name, std::string(vyqpluginmanager::kPluginTypeCommander), version);
  if (!plugin) {
    logger.WithFields({{"name", name}, {"version", version}})
        .WithError(plugin.error())
        .Error("query commander from online failed");
    return Fail(plugin.error());
  }
  if (auto installed = pluginmanager::InstallPluginFromOnline(*plugin, kInstallSeconds);
      !installed) {
    logger.WithFields({{"name", name}, {"version", version}})
        .WithError(installed.error())
        .Error("install commander from online failed");
    return Fail(installed.error());
  }
  logger.WithFields({{"name", plugin->Name}, {"version", plugin->Version}})
      .Info("commander installed from online");
  return {};
}

CommanderResult getCommanderRunning(const std::string& name) {
  CommanderManager& m = Manager();
  std::lock_guard lock(m.l);
  auto& logger = log::GetLogger();
  if (auto c = Find(name); c && c->IsRunning()) return {c, std::nullopt};

  auto token = base::NewUuidV4();
  if (!token) {
    return {nullptr, taskerrors::NewStartProcessFailedError("make handshake token failed, " +
                                                            token.error().Message())};
  }
  SetToken(name, *token);
  struct Ending {
    const std::string& name;
    ~Ending() { DropToken(name); }
  } ending{name};

  std::vector<std::string> messages;
  if (auto pending = m.needUpdate.find(name); pending != m.needUpdate.end()) {
    const std::string version = pending->second;
    logger.Infof("try to update commander[{}] to version[{}]", name, version);
    if (auto installed = installCommanderFromOnline(name, version); !installed) {
      messages.push_back(
          fmt::format("install {} {} from online, {}", name, version, installed.error().Message()));
    }
  } else if (auto c = Find(name)) {
    auto start = c->Start(*token);
    if (start) {
      logger.Info("start commander success");
      return {c, std::nullopt};
    }
    logger.Error("start commander failed: ", start.error().Message());
  }

  if (auto loaded = LoadLocked(name); !loaded) {
    messages.push_back(fmt::format("load {} from local, {}", name, loaded.error().Message()));
    if (auto installed = installCommanderFromOnline(name, ""); !installed) {
      messages.push_back(
          fmt::format("install {} from online, {}", name, installed.error().Message()));
      return {nullptr, NotFoundError(messages)};
    }
    if (auto again = LoadLocked(name); !again) {
      messages.push_back(fmt::format("load {} from local, {}", name, again.error().Message()));
    }
  }
  if (auto c = Find(name)) {
    auto start = c->Start(*token);
    if (!start) return {c, start.error()};
    return {c, std::nullopt};
  }
  messages.push_back(fmt::format("{} not found", name));
  return {nullptr, NotFoundError(messages)};
}

CommanderResult getCommander(const std::string& name) {
  CommanderManager& m = Manager();
  std::lock_guard lock(m.l);
  if (auto c = Find(name)) return {c, std::nullopt};
  std::vector<std::string> messages;
  if (auto installed = installCommanderFromOnline(name, ""); !installed) {
    messages.push_back(
        fmt::format("install {} from online, {}", name, installed.error().Message()));
  }
  if (auto loaded = LoadLocked(name); !loaded) {
    messages.push_back(fmt::format("load {} from local, {}", name, loaded.error().Message()));
  }
  if (auto c = Find(name)) return {c, std::nullopt};
  messages.push_back(fmt::format("{} not found", name));
  return {nullptr, NotFoundError(messages)};
}

base::Result<std::shared_ptr<Commander>> getCommanderWhenHandshake(const std::string& name,
                                                                   const std::string& token) {
  CommanderManager& m = Manager();
  {
    std::lock_guard lock(m.tokenLock);
    auto it = m.handshakeToken.find(name);
    if (it == m.handshakeToken.end()) return Fail(base::Error("commander's handshake not found"));
    if (it->second != token) return Fail(base::Error("commander's handshake not match"));
  }
  auto c = Find(name);
  if (!c) return Fail(base::Error("commander not found"));
  return c;
}

bool markUpdate(const std::string& name, const std::string& version) {
  CommanderManager& m = Manager();
  std::lock_guard lock(m.l);
  auto c = Find(name);
  if (!c) return false;
  auto& logger = log::GetLogger();
  if (c->Version() == version) {
    logger.Infof("commander[{}] version is already {}, no need to update", name, version);
    return true;
  }
  logger.Infof("mark commander[{}] need to update from {} to {}", name, c->Version(), version);
  m.needUpdate[name] = version;
  return true;
}

}  // namespace morvex::commandermanager
