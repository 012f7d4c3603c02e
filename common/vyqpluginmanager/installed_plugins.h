// The installed-plug-in database (package vyqpluginmanager): "installed_plugins.db" in the
// shared plug-in directory (read and written) and in the version's own one (pre-installed,
// read). A SQLite file holding the bucket "pluginList": 8-byte little-endian sequence keys
// (BLOBs, so reads visit them in byte order) and one JSON PluginInfo each, with the bucket's
// never-reused sequence kept in the file. Every open holds an exclusive flock on the file
// until it is closed; that lock is the only one (SQLite's own locking is off), so opens of
// this and other processes follow one another. Every user opens, does one operation and
// closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/vyqpluginmanager/plugin_info.h"

namespace morvex::vyqpluginmanager {

inline constexpr std::string_view kDatabaseFileName = "installed_plugins.db";
inline constexpr std::string_view kLegacyListFileName = "installed_plugins";
inline constexpr std::string_view kPluginListBucket = "pluginList";

// Records with their keys, in key order (both lists of one length).
struct KeyedPlugins {
  std::vector<int64_t> keys;
  std::vector<PluginInfo> plugins;
};

// One record with its key; key -1 and no record when nothing matched.
struct KeyedPlugin {
  int64_t key = -1;
  std::optional<PluginInfo> plugin;
};

// An open database file; closing it (Close or the destructor) releases the lock.
class InstalledPlugins {
 public:
  InstalledPlugins(InstalledPlugins&&) noexcept;
  InstalledPlugins& operator=(InstalledPlugins&&) noexcept;
  ~InstalledPlugins();

  base::Result<void> Close();

  // Every record in key order; no bucket yet gives two empty lists. One record that does
  // not parse fails the whole read.
  base::Result<KeyedPlugins> FindAll() const;
  // The records whose name equals name exactly, in key order.
  base::Result<KeyedPlugins> FindManyByName(const std::string& name) const;
  // The first record in key order for which the predicate holds.
  base::Result<KeyedPlugin> FindOneWithPredicate(
      const std::function<bool(const PluginInfo&)>& predicate) const;
  // Stores the record under the bucket's next sequence number and returns that number
  // (-1 with the error on failure).
  base::Result<int64_t> Insert(const PluginInfo& info);
  // Stores the record under key, replacing what was there (also where nothing was).
  base::Result<void> Update(int64_t key, const PluginInfo& info);
  // Removes the record under key; a missing bucket or key is no error.
  base::Result<void> DeleteByKey(int64_t key);

  // Opens the database file at path as loadInstalledPlugins does, the legacy list being
  // the one at legacyPath.
  static base::Result<InstalledPlugins> OpenFile(const std::string& path,
                                                 const std::string& legacyPath);

  struct Store;

 private:
  explicit InstalledPlugins(std::unique_ptr<Store> store);
  std::unique_ptr<Store> store_;
};

// Opens the plug-in database (preInstalled false) or the pre-installed one (true),
// creating a missing file and filling it from the legacy list of the shared plug-in
// directory, which is never changed. Waits for the file's lock without limit.
base::Result<InstalledPlugins> loadInstalledPlugins(bool preInstalled);

// One-shot read of every record of the plug-in database.
base::Result<KeyedPlugins> _findAllInstalledPlugins();

// One-shot operations: open the plug-in database (the pre-installed one for
// getAllPreInstalledPlugins), do one thing, close it; an opening error is returned as it is.
base::Result<std::vector<PluginInfo>> getAllInstalledPlugins();
base::Result<std::vector<PluginInfo>> getAllPreInstalledPlugins();
base::Result<std::vector<PluginInfo>> getInstalledPluginsByName(const std::string& name);
// The first record of the name in key order, removed ones included.
base::Result<KeyedPlugin> getInstalledPluginByName(const std::string& name);
base::Result<int64_t> insertNewInstalledPlugin(const PluginInfo& info);
base::Result<void> updateInstalledPlugin(int64_t key, const PluginInfo& info);
base::Result<void> deleteInstalledPluginByIndex(int64_t key);

// Tests only: every read-write transaction fails with err before it commits (nothing
// clears it but a call with std::nullopt).
void SetWriteFaultForTest(std::optional<base::Error> err);

}  // namespace morvex::vyqpluginmanager
