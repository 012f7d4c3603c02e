// The configuration cache (memory and file) and the template cache (files).
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "agent/statemanager/internal.h"
#include "agent/statemanager/statemanager.h"
#include "base/atomic_file.h"
#include "base/fd.h"
#include "common/httpbase/httpbase.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::statemanager {
namespace {

constexpr const char* kConfigCacheFileName = "state_configs.json";
constexpr const char* kTemplateDirName = "template";
// What the files may hold: what one reply may carry.
constexpr std::size_t kMaxCacheFileBytes = httpbase::kDefaultBodyLimit;
// The files hold what the agent enforces: only the agent may change them.
constexpr base::FileMode kCacheFileMode{0600, std::nullopt};
constexpr mode_t kTemplateDirMode = 0700;

struct ConfigCache {
  std::mutex lock;  // the memory copy and the file together
  std::optional<ListInstanceStateConfigurationsResult> list;
};

ConfigCache& Cache() {
  static ConfigCache cache;
  return cache;
}

// The whole file, none when there is none.
base::Result<std::optional<std::string>> ReadCacheFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxCacheFileBytes);
  if (!text) {
    if (text.error().Errno() == ENOENT) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Replaces the file; what a killed earlier replace left beside it goes first (the callers
// are the only writers of their files).
base::Result<void> ReplaceCacheFile(const std::string& path, std::string_view content) {
  base::RemoveReplaceTemporaries(path);
  return base::ReplaceFile(path, content, kCacheFileMode);
}

bool FitsOneFileName(const std::string& part) {
  return part.find('/') == std::string::npos && part.find('\0') == std::string::npos;
}

}  // namespace

namespace internal {

void ResetConfigCacheForTest() {
  std::lock_guard lock(Cache().lock);
  Cache().list.reset();
}

}  // namespace internal

base::Result<std::string> ConfigCacheFilePath() {
  auto dir = pathutil::GetCachePath();
  if (!dir) {
    log::GetLogger().WithError(dir.error()).Error("get path failed");
    return base::Fail(dir.error());
  }
  return pathutil::Join(*dir, kConfigCacheFileName);
}

base::Result<std::optional<ListInstanceStateConfigurationsResult>> LoadConfigCache() {
  const log::Logger& logger = log::GetLogger();
  ConfigCache& cache = Cache();
  std::lock_guard lock(cache.lock);
  if (cache.list) {
    logger.Debug("got state configuration cache in memory");
    return cache.list;
  }
  auto path = ConfigCacheFilePath();
  if (!path) return base::Fail(path.error());
  auto text = ReadCacheFile(*path);
  if (!text) {
    logger.WithError(text.error()).Error("read cache file error");
    return base::Fail(text.error());
  }
  if (!*text) return std::optional<ListInstanceStateConfigurationsResult>();
  ListInstanceStateConfigurationsResult list;
  if (auto decoded = strictjson::Unmarshal(**text, list); !decoded) {
    return base::Fail(decoded.error());
  }
  cache.list = std::move(list);
  logger.Debug("loaded state configuration from file");
  return cache.list;
}

base::Result<void> WriteConfigCache(const ListInstanceStateConfigurationsResult& list) {
  const log::Logger& logger = log::GetLogger();
  ConfigCache& cache = Cache();
  std::lock_guard lock(cache.lock);
  cache.list = list;
  auto path = ConfigCacheFilePath();
  if (!path) return {};
  auto text = jsonutil::Marshal(list);
  if (!text) {
    logger.WithError(text.error()).Error("marshal config to json error");
    return base::Fail(text.error());
  }
  logger.Debugf("saving state configuration to {}", *path);
  return ReplaceCacheFile(*path, *text);
}

base::Result<std::string> TemplateCachePath(const std::string& name, const std::string& version) {
  auto dir = pathutil::GetCachePath();
  if (!dir) {
    log::GetLogger().WithError(dir.error()).Error("get template cache path failed");
    return base::Fail(dir.error());
  }
  // The file must stay inside the template directory.
  if (!FitsOneFileName(name) || !FitsOneFileName(version)) {
    return base::Fail(base::Error("template name or version holds \"/\" or NUL: not cached"));
  }
  const std::string templateDir = pathutil::Join(*dir, kTemplateDirName);
  (void)::mkdir(templateDir.c_str(), kTemplateDirMode);
  return pathutil::Join(templateDir, name + "_" + version + ".json");
}

base::Result<std::optional<std::string>> LoadTemplateCache(const std::string& name,
                                                           const std::string& version) {
  auto path = TemplateCachePath(name, version);
  if (!path) return base::Fail(path.error());
  return ReadCacheFile(*path);
}

base::Result<void> WriteTemplateCache(const std::string& name, const std::string& version,
                                      std::string_view content) {
  auto path = TemplateCachePath(name, version);
  if (!path) return base::Fail(path.error());
  log::GetLogger().Debugf("saving template to {}", *path);
  return ReplaceCacheFile(*path, content);
}

}  // namespace morvex::statemanager
