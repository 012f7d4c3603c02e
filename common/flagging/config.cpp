// Configuration items: the tables, their sources, run-time changes and callbacks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/file_lock.h"
#include "base/settings.h"
#include "base/text.h"
#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/httpbase/httpbase.h"
#include "common/pathutil/pathutil.h"
#include "common/util/fileutil/fileutil.h"

namespace morvex::flagging {
namespace {

// The longest configuration read, from a file or the metadata service: far above what the
// items need.
constexpr std::size_t kConfigLimit = 64 * 1024;

struct Marker {
  const char* fileName;
  const char* item;
};
// Legacy marker files: present, they switch their item off.
constexpr Marker kMarkers[] = {
    {"disable_bootstrap_update", kUpdatorBootstrapUpdate},
    {"disable_update", kUpdatorUpdate},
};

// Shortcuts into the runtime table, renewed after every replacement of it.
struct Shortcuts {
  boolVar* updatorBootstrapUpdate = nullptr;
  boolVar* updatorUpdate = nullptr;
  intVar* taskConcurrencyHardLimit = nullptr;
  boolVar* taskKeepScriptFile = nullptr;
  floatVar* resourceCpuLimit = nullptr;
  intVar* resourceMemLimit = nullptr;
  intVar* resourceOverloadLimit = nullptr;
  boolVar* apiserverTryPreset = nullptr;
  boolVar* pellonDaemonActive = nullptr;
};

// Lock order: runtimeConfigLock, callbackLock, configFileLock.
struct State {
  std::shared_mutex runtimeConfigLock;
  std::mutex callbackLock;
  std::mutex configFileLock;
  agentConfig runtimeConfig;
  std::map<std::string, Callback> callback;
  Shortcuts shortcuts;
};

template <typename T>
T* Shortcut(agentConfig& table, const char* name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : dynamic_cast<T*>(it->second.get());
}

void RenewShortcuts(State& s) {
  agentConfig& t = s.runtimeConfig;
  s.shortcuts = Shortcuts{
      Shortcut<boolVar>(t, kUpdatorBootstrapUpdate),  Shortcut<boolVar>(t, kUpdatorUpdate),
      Shortcut<intVar>(t, kTaskConcurrencyHardLimit), Shortcut<boolVar>(t, kTaskKeepScriptFile),
      Shortcut<floatVar>(t, kResourceCpuLimit),       Shortcut<intVar>(t, kResourceMemLimit),
      Shortcut<intVar>(t, kResourceOverloadLimit),    Shortcut<boolVar>(t, kApiserverTryPreset),
      Shortcut<boolVar>(t, kPellonDaemonActive),
  };
}

State& TheState() {
  static State* s = [] {
    auto* st = new State;
    st->runtimeConfig = CopyConfig(defaultConfig());
    RenewShortcuts(*st);
    return st;
  }();
  return *s;
}

// Later items replace earlier ones.
void Merge(agentConfig& into, agentConfig from) {
  for (auto& [name, value] : from) into[name] = std::move(value);
}

std::string_view Trim(std::string_view s) { return base::TrimAsciiSpace(s); }

// Pairs checked against the defaults; each valid pair becomes a copy of its default with
// the value set. The first invalid pair's error is returned.
base::Result<agentConfig> CheckPairs(const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) {
    return base::Fail(base::Errorf("missing value for config name \"{}\"", pairs.back()));
  }
  agentConfig changes;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    auto def = defaultConfig().find(pairs[i]);
    if (def == defaultConfig().end()) return base::Fail(ErrUnknownConfigName());
    auto v = def->second->Copy();
    if (auto r = v->ParseAndSet(pairs[i + 1], true); !r) return base::Fail(r.error());
    changes[pairs[i]] = std::move(v);
  }
  return changes;
}

// loadConfigFile with configFileLock held. chosenReadError receives the read error of the
// file when exactly one file is chosen.
agentConfig LoadConfigFileLocked(const log::FieldLogger& logger, bool currentVersion,
                                 bool crossVersion, std::optional<base::Error>* chosenReadError) {
  agentConfig merged;
  std::vector<std::string> markerDirs;
  if (crossVersion) {
    auto dir = pathutil::GetCrossVersionConfigPath();
    if (!dir) {
      logger.WithError(dir.error()).Error("Get cross version config path failed.");
    } else {
      markerDirs.push_back(*dir);
      auto items = parseConfigFile(pathutil::Join(*dir, kConfigFileName));
      if (!items) {
        logger.WithError(items.error()).Error("Parse cross version config file failed.");
        if (chosenReadError != nullptr) *chosenReadError = items.error();
      } else {
        Merge(merged, std::move(*items));
      }
    }
  }
  if (currentVersion) {
    auto dir = pathutil::GetConfigPath();
    if (!dir) {
      logger.WithError(dir.error()).Error("Get config path failed.");
    } else {
      markerDirs.push_back(*dir);
      auto items = parseConfigFile(pathutil::Join(*dir, kConfigFileName));
      if (!items) {
        logger.WithError(items.error()).Error("Parse config file failed.");
        if (chosenReadError != nullptr) *chosenReadError = items.error();
      } else {
        Merge(merged, std::move(*items));  // the current version's file wins
      }
    }
  }
  // Markers count only for items that neither file sets.
  for (const auto& dir : markerDirs) {
    for (const auto& m : kMarkers) {
      if (merged.count(m.item) != 0) continue;
      if (!fileutil::CheckFileIsExist(pathutil::Join(dir, m.fileName))) continue;
      auto v = defaultConfig().at(m.item)->Copy();
      (void)v->ParseAndSet("disabled", true);
      merged[m.item] = std::move(v);
    }
  }
  return merged;
}

// Replaces path by a new file holding content, with the old file's mode and owner (0644
// when there is none).
base::Result<void> WriteFileAtomically(const std::string& path, const std::string& content) {
  return base::ReplaceFile(path, content, base::ModeOfExisting(path, 0644, /*followLinks=*/true));
}

base::Result<void> DumpConfigFileLocked(const log::FieldLogger& logger, const agentConfig& table,
                                        bool crossVersion) {
  auto dir = crossVersion ? pathutil::GetCrossVersionConfigPath() : pathutil::GetConfigPath();
  if (!dir) {
    logger.WithError(dir.error())
        .WithField("CrossVersion", crossVersion)
        .Error("Get config path failed.");
    return base::Fail(dir.error());
  }
  return WriteFileAtomically(pathutil::Join(*dir, kConfigFileName), FormatConfigContent(table));
}

// The lock file that serialises writers of one configuration file across processes.
std::string LockFileFor(const std::string& dir) {
  return pathutil::Join(dir, std::string(kConfigFileName) + ".lock");
}

}  // namespace

const base::Error& ErrUnknownConfigName() {
  static const base::Error err("unknown config name");
  return err;
}

agentConfig CopyConfig(const agentConfig& table) {
  agentConfig out;
  for (const auto& [name, value] : table) out[name] = value->Copy();
  return out;
}

const agentConfig& defaultConfig() {
  static const agentConfig defaults = [] {
    agentConfig t;
    t[kUpdatorBootstrapUpdate] = std::make_unique<boolVar>(true);
    t[kUpdatorUpdate] = std::make_unique<boolVar>(true);
    t[kTaskConcurrencyHardLimit] = std::make_unique<intVar>(500);
    t[kTaskKeepScriptFile] = std::make_unique<boolVar>(false);
    t[kResourceCpuLimit] = std::make_unique<floatVar>(20);
    t[kResourceMemLimit] = std::make_unique<intVar>(52428800);
    t[kResourceOverloadLimit] = std::make_unique<intVar>(3);
    t[kApiserverTryPreset] = std::make_unique<boolVar>(true);
    t[kPellonDaemonActive] = std::make_unique<boolVar>(true);
    return t;
  }();
  return defaults;
}

agentConfig parseConfigContent(std::string_view content) {
  agentConfig out;
  const agentConfig& defaults = defaultConfig();
  while (true) {
    size_t nl = content.find('\n');
    std::string_view line = Trim(content.substr(0, nl));
    if (!line.empty() && line[0] != '#') {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos && eq + 1 < line.size()) {
        std::string name(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        auto def = defaults.find(name);
        if (def != defaults.end() && def->second->ParseAndSet(value, false)) {
          auto v = def->second->Copy();
          (void)v->ParseAndSet(value, true);
          out[name] = std::move(v);
        }
      }
    }
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return out;
}

base::Result<agentConfig> parseConfigFile(const std::string& path) {
  // Only a regular file (a FIFO or a device is refused) of a sane size is read.
  auto content = base::ReadRegularFile(path, kConfigLimit);
  if (!content) return base::Fail(content.error());
  return parseConfigContent(*content);
}

std::string FormatConfigContent(const agentConfig& table) {
  std::string out;
  for (const auto& [name, value] : table) {
    if (!out.empty()) out += '\n';
    out += name;
    out += '=';
    out += value->GetString();
  }
  return out;
}

agentConfig loadConfigFile(const log::FieldLogger& logger, bool currentVersion, bool crossVersion) {
  std::lock_guard fileLock(TheState().configFileLock);
  return LoadConfigFileLocked(logger, currentVersion, crossVersion, nullptr);
}

agentConfig loadAllConfig(const log::FieldLogger& logger) {
  agentConfig result = CopyConfig(defaultConfig());
  auto body =
      httpbase::Get(settings::MetadataURL(kMetadataConfigPath),
                    {httpbase::WithTimeoutInSeconds(2), httpbase::WithBodyLimit(kConfigLimit)});
  if (!body) {
    logger.WithError(body.error()).Error("Get config from metaserver failed");
  } else {
    logger.Info("Get config content from metaserver: ", *body);
    Merge(result, parseConfigContent(*body));
  }
  Merge(result, loadConfigFile(logger, true, true));
  return result;
}

namespace {

// How long a write waits for another process's hold of the configuration file.
constexpr std::chrono::seconds kConfigFileLockWait(5);

// The lock file beside the configuration file the update writes, held across processes;
// none when the directory cannot be had (the write then reports that).
base::Result<std::optional<base::FileLockGuard>> LockConfigFile(bool crossVersion) {
  auto dir = crossVersion ? pathutil::GetCrossVersionConfigPath() : pathutil::GetConfigPath();
  if (!dir) return std::optional<base::FileLockGuard>();
  auto g = base::FileLockGuard::Acquire(LockFileFor(*dir), kConfigFileLockWait);
  if (!g) return base::Fail(base::Wrapf(g.error(), "lock {}", LockFileFor(*dir)));
  // No other writer now: what a killed one left is garbage.
  base::RemoveReplaceTemporaries(pathutil::Join(*dir, kConfigFileName));
  return std::optional<base::FileLockGuard>(std::move(*g));
}

}  // namespace

base::Result<void> dumpConfigFile(const log::FieldLogger& logger, const agentConfig& table,
                                  bool crossVersion) {
  std::lock_guard fileLock(TheState().configFileLock);
  auto guard = LockConfigFile(crossVersion);
  if (!guard) return base::Fail(guard.error());
  return DumpConfigFileLocked(logger, table, crossVersion);
}

void InitConfig(const log::FieldLogger& logger) {
  State& s = TheState();
  std::unique_lock runtimeLock(s.runtimeConfigLock);
  {
    std::lock_guard callbackLock(s.callbackLock);
    s.runtimeConfig = loadAllConfig(logger);
    s.callback.clear();
  }
  RenewShortcuts(s);
}

namespace {

// The running value of one item, read under the runtime table's lock.
template <typename Var>
auto Current(Var* Shortcuts::*item) {
  State& s = TheState();
  std::shared_lock lock(s.runtimeConfigLock);
  return (s.shortcuts.*item)->GetValue();
}

}  // namespace

bool GetUpdatorBootstrapUpdate() { return Current(&Shortcuts::updatorBootstrapUpdate); }

bool GetUpdatorUpdate() { return Current(&Shortcuts::updatorUpdate); }

int64_t GetTaskConcurrencyHardlimit() { return Current(&Shortcuts::taskConcurrencyHardLimit); }

bool GetTaskKeepScriptFile() { return Current(&Shortcuts::taskKeepScriptFile); }

double GetResourceCpuLimit() { return Current(&Shortcuts::resourceCpuLimit); }

int64_t GetResourceMemLimit() { return Current(&Shortcuts::resourceMemLimit); }

int64_t GetResourceOverloadLimit() { return Current(&Shortcuts::resourceOverloadLimit); }

bool GetApiserverTryPreset() { return Current(&Shortcuts::apiserverTryPreset); }

base::Result<void> RegisterCallbackAndApply(const log::FieldLogger& logger,
                                            const std::map<std::string, Callback>& callbacks) {
  State& s = TheState();
  std::shared_lock runtimeLock(s.runtimeConfigLock);
  std::lock_guard callbackLock(s.callbackLock);
  for (const auto& [name, cb] : callbacks) {
    auto it = s.runtimeConfig.find(name);
    if (it == s.runtimeConfig.end()) {
      logger.Warn("Unknown configuration item: ", name);
      continue;
    }
    s.callback[name] = cb;
    if (cb) cb(logger, it->second->Get());
  }
  return {};
}

base::Result<void> UpdateConfigRuntime(const log::FieldLogger& logger,
                                       const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) {
    return base::Fail(base::Errorf("missing value for config name \"{}\"", pairs.back()));
  }
  State& s = TheState();
  std::unique_lock runtimeLock(s.runtimeConfigLock);
  std::lock_guard callbackLock(s.callbackLock);
  for (size_t i = 0; i < pairs.size(); i += 2) {
    auto it = s.runtimeConfig.find(pairs[i]);
    if (it == s.runtimeConfig.end()) return base::Fail(ErrUnknownConfigName());
    if (auto r = it->second->ParseAndSet(pairs[i + 1], false); !r) return base::Fail(r.error());
  }
  std::vector<std::string> changed;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    (void)s.runtimeConfig.at(pairs[i])->ParseAndSet(pairs[i + 1], true);
    if (s.callback.count(pairs[i]) != 0) changed.push_back(pairs[i]);
  }
  for (const auto& name : changed) {
    const Callback& cb = s.callback.at(name);
    if (cb) cb(logger, s.runtimeConfig.at(name)->Get());
  }
  return {};
}

base::Result<void> UpdateConfigFile(const log::FieldLogger& logger,
                                    const std::vector<std::string>& pairs, bool crossVersion) {
  auto changes = CheckPairs(pairs);
  if (!changes) return base::Fail(changes.error());

  // One hold of the in-process lock and of the lock file beside the target covers both the
  // read of the old content and the rewrite, so concurrent updates (also from another
  // process, such as the configure subcommand) cannot lose each other's changes.
  std::lock_guard fileLock(TheState().configFileLock);
  auto guard = LockConfigFile(crossVersion);
  if (!guard) return base::Fail(guard.error());
  std::optional<base::Error> readError;
  agentConfig table = LoadConfigFileLocked(logger, !crossVersion, crossVersion, &readError);
  // A file that exists but cannot be read is not replaced: its items would be lost.
  if (readError && readError->Errno() != ENOENT) return base::Fail(*readError);
  Merge(table, std::move(*changes));
  return DumpConfigFileLocked(logger, table, crossVersion);
}

void ReloadConfig(const log::FieldLogger& logger) {
  agentConfig fresh = loadAllConfig(logger);
  if (fresh.empty()) return;
  State& s = TheState();
  std::unique_lock runtimeLock(s.runtimeConfigLock);
  {
    std::lock_guard callbackLock(s.callbackLock);
    for (auto& [name, value] : fresh) {
      Value* v = value.get();
      s.runtimeConfig[name] = std::move(value);
      auto cb = s.callback.find(name);
      if (cb != s.callback.end() && cb->second) cb->second(logger, v->Get());
    }
  }
  RenewShortcuts(s);
}

std::map<std::string, std::string> GetAllConf(const log::FieldLogger& logger, bool runtime) {
  std::map<std::string, std::string> out;
  if (runtime) {
    State& s = TheState();
    std::shared_lock lock(s.runtimeConfigLock);
    for (const auto& [name, value] : s.runtimeConfig) out[name] = value->GetString();
    return out;
  }
  for (const auto& [name, value] : loadAllConfig(logger)) out[name] = value->GetString();
  return out;
}

}  // namespace morvex::flagging
