// The content-hash store.
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/inventory/appconfig/appconfig.h"
#include "agent/inventory/uploader/uploader.h"
#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/path.h"
#include "common/log/log.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "common/util/strictjson/strictjson.h"

namespace morvex::inventory::uploader {
namespace {

constexpr const char* kFolderName = "Inventory";
constexpr const char* kFileName = "contentHash";
// The file holds one short entry per inventory type; anything much larger is not ours.
constexpr std::size_t kMaxStoreFileBytes = 1 << 20;
// Only the agent may change which uploads the hashes suppress.
constexpr base::FileMode kStoreFileMode{0600, std::nullopt};
constexpr unsigned kStoreDirMode = 0700;

struct Store {
  std::shared_mutex lock;
  std::map<std::string, std::string> contentHashStore;
};

Store& S() {
  static Store store;
  return store;
}

bool IsOnePathElement(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
         part.find('\0') == std::string::npos;
}

}  // namespace

base::Result<std::unique_ptr<Impl>> NewOptimizerImpl() {
  return NewOptimizerImplWithLocation(util::GetInstanceId(), kFolderName, kFileName);
}

base::Result<std::unique_ptr<Impl>> NewOptimizerImplWithLocation(const std::string& instanceId,
                                                                 const std::string& folderName,
                                                                 const std::string& fileName) {
  const log::Logger& logger = log::GetLogger();
  std::unique_ptr<Impl> impl(new Impl());
  std::map<std::string, std::string> loaded;
  if (!IsOnePathElement(instanceId)) {
    logger.Errorf("instance id {} can't name a directory: content hashes are not kept",
                  log::Shorten(instanceId));
  } else {
    impl->location_ = path::Join(path::Join(appconfig::DefaultDataStorePath(), instanceId),
                                 path::Join(folderName, fileName));
  }
  const std::string& location = impl->location_;
  if (!location.empty() && osutil::Exists(location)) {
    logger.Debugf("Found older set of content hash used by inventory plugin - {}", location);
    if (auto text = base::ReadRegularFile(location, kMaxStoreFileBytes)) {
      logger.Debugf("Found older set of content hash used by inventory plugin at {} - \n{}",
                    location, *text);
      if (!strictjson::Unmarshal(*text, loaded)) {
        loaded.clear();
        logger.Debug(
            "Unable to read content hash store of inventory plugin - thereby ignoring any older "
            "values");
      }
    }
  }
  std::unique_lock lock(S().lock);
  S().contentHashStore = std::move(loaded);
  return impl;
}

std::string Impl::GetContentHash(const std::string& inventoryItemName) {
  std::shared_lock lock(S().lock);
  auto it = S().contentHashStore.find(inventoryItemName);
  return it == S().contentHashStore.end() ? std::string() : it->second;
}

base::Result<void> Impl::UpdateContentHash(const std::string& inventoryItemName,
                                           const std::string& hash) {
  std::unique_lock lock(S().lock);
  S().contentHashStore[inventoryItemName] = hash;
  if (location_.empty()) return {};
  auto fail = [&](const base::Error& err) {
    return base::Fail(base::Error(
        "Unable to update content hash in file - " + location_ + " because - " + err.Message(),
        err));
  };
  auto text = jsonutil::Write(jsonutil::ToValue(S().contentHashStore));
  if (!text) return fail(text.error());
  if (auto made = path::MakeSurePath(path::Dir(location_), kStoreDirMode); !made) {
    return fail(made.error());
  }
  // What a killed earlier write left beside the file goes first: the store is its only writer.
  base::RemoveReplaceTemporaries(location_);
  if (auto written = base::ReplaceFile(location_, *text, kStoreFileMode); !written) {
    return fail(written.error());
  }
  return {};
}

}  // namespace morvex::inventory::uploader
