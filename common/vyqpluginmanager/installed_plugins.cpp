#include "common/vyqpluginmanager/installed_plugins.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/fd.h"
#include "base/file_lock.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/fuzzyjson/fuzzyjson.h"

namespace morvex::vyqpluginmanager {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr mode_t kDatabaseMode = 0640;

// Fixed statement texts; every value is bound. The bucket is a table of its own, keyed by
// the 8-byte key as a BLOB (compared byte by byte); the sequences live beside it.
constexpr const char* kCreateBucket =
    "CREATE TABLE IF NOT EXISTS \"pluginList\" "
    "(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID";
constexpr const char* kCreateSequences =
    "CREATE TABLE IF NOT EXISTS bucket_sequence "
    "(name TEXT PRIMARY KEY NOT NULL, sequence INTEGER NOT NULL)";
constexpr const char* kAddSequence =
    "INSERT OR IGNORE INTO bucket_sequence (name, sequence) VALUES (?1, 0)";
constexpr const char* kNextSequence =
    "UPDATE bucket_sequence SET sequence = sequence + 1 WHERE name = ?1 RETURNING sequence";
constexpr const char* kBucketExists =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";
constexpr const char* kSelectAll = "SELECT key, value FROM \"pluginList\" ORDER BY key";
constexpr const char* kPut = "INSERT OR REPLACE INTO \"pluginList\" (key, value) VALUES (?1, ?2)";
constexpr const char* kDelete = "DELETE FROM \"pluginList\" WHERE key = ?1";

std::mutex& FaultMutex() {
  static std::mutex mu;
  return mu;
}
std::optional<Error>& WriteFault() {
  static std::optional<Error> fault;
  return fault;
}

Error SqlError(sqlite3* db, std::string_view what) {
  return base::Errorf("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

Result<void> Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(SqlError(db, "sqlite"));
  }
  return {};
}

// One prepared statement.
class Stmt {
 public:
  static Result<Stmt> Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      return Fail(SqlError(db, "sqlite prepare"));
    }
    return Stmt(db, s);
  }
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  Stmt& Text(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, const void* data, size_t size) {
    sqlite3_bind_blob(s_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  // True with a row, false when done.
  Result<bool> Step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(SqlError(db_, "sqlite step"));
  }
  std::string_view ColumnBytes(int i) const {
    const void* p = sqlite3_column_blob(s_, i);
    int n = sqlite3_column_bytes(s_, i);
    return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(s_, i); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  sqlite3* db_;
  sqlite3_stmt* s_;
};

std::array<unsigned char, 8> EncodeKey(int64_t key) {
  std::array<unsigned char, 8> b{};
  auto u = static_cast<uint64_t>(key);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
  return b;
}

Result<int64_t> DecodeKey(std::string_view bytes) {
  if (bytes.size() != 8) {
    return Fail(base::Errorf("key of {} bytes in bucket {}", bytes.size(), kPluginListBucket));
  }
  uint64_t u = 0;
  for (size_t i = 0; i < 8; ++i)
    u |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return static_cast<int64_t>(u);
}

// A transaction around body: committed when body succeeds, else rolled back.
template <typename F>
Result<void> Transaction(sqlite3* db, bool write, F&& body) {
  if (auto begun = Exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun) return begun;
  Result<void> r = body();
  if (r && write) {
    std::lock_guard lock(FaultMutex());
    if (WriteFault()) r = Fail(*WriteFault());
  }
  if (r) r = Exec(db, "COMMIT");
  if (!r) (void)Exec(db, "ROLLBACK");
  return r;
}

Result<bool> BucketExists(sqlite3* db) {
  auto s = Stmt::Prepare(db, kBucketExists);
  if (!s) return Fail(s.error());
  return s->Text(1, kPluginListBucket).Step();
}

Result<void> CreateBucketIfNotExists(sqlite3* db) {
  if (auto r = Exec(db, kCreateBucket); !r) return r;
  if (auto r = Exec(db, kCreateSequences); !r) return r;
  auto s = Stmt::Prepare(db, kAddSequence);
  if (!s) return Fail(s.error());
  auto done = s->Text(1, kPluginListBucket).Step();
  if (!done) return Fail(done.error());
  return {};
}

Result<int64_t> NextSequence(sqlite3* db) {
  auto s = Stmt::Prepare(db, kNextSequence);
  if (!s) return Fail(s.error());
  auto row = s->Text(1, kPluginListBucket).Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(base::Errorf("no sequence for bucket {}", kPluginListBucket));
  return s->ColumnInt(0);
}

Result<void> Put(sqlite3* db, int64_t key, std::string_view value) {
  auto k = EncodeKey(key);
  auto s = Stmt::Prepare(db, kPut);
  if (!s) return Fail(s.error());
  auto done = s->Blob(1, k.data(), k.size()).Blob(2, value.data(), value.size()).Step();
  if (!done) return Fail(done.error());
  return {};
}

// Visits the records in key order until visit returns false; no bucket visits nothing.
Result<void> Visit(sqlite3* db, const std::function<bool(int64_t, PluginInfo&&)>& visit) {
  auto exists = BucketExists(db);
  if (!exists) return Fail(exists.error());
  if (!*exists) return {};
  auto s = Stmt::Prepare(db, kSelectAll);
  if (!s) return Fail(s.error());
  while (true) {
    auto row = s->Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    auto key = DecodeKey(s->ColumnBytes(0));
    if (!key) return Fail(key.error());
    auto info = DecodePluginInfo(s->ColumnBytes(1));
    if (!info) return Fail(info.error());
    if (!visit(*key, std::move(*info))) return {};
  }
}

// The legacy list's form.
struct LegacyList {
  std::vector<PluginInfo> pluginList;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("pluginList", &LegacyList::pluginList));
  }
};

// The legacy list's records written back as stored records; nothing (logged) when the
// list cannot be opened, read or parsed.
std::optional<std::vector<std::string>> ReadLegacyList(const std::string& path) {
  const auto& logger = log::GetLogger();
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    logger.WithError(Error::FromErrno("open " + path))
        .Warn("Failed to open obsolete installed_plugins JSON database file");
    return std::nullopt;
  }
  Result<std::vector<std::string>> records = [&]() -> Result<std::vector<std::string>> {
    auto content = base::ReadAll(fd.Get(), path);
    if (!content) return Fail(content.error());
    if (content->empty()) {
      return Fail(Error("empty content in existed installed_plugins JSON database file"));
    }
    LegacyList list;
    if (auto parsed = fuzzyjson::Unmarshal(*content, list); !parsed) {
      logger.WithFields({{"content", *content}, {"error", parsed.error()}})
          .Error("Failed to unmarshal JSON database file of install plugins");
      return Fail(parsed.error());
    }
    std::vector<std::string> out;
    for (const auto& info : list.pluginList) {
      auto json = EncodePluginInfo(info);
      if (!json) return Fail(json.error());
      out.push_back(std::move(*json));
    }
    return out;
  }();
  if (!records) {
    logger.WithError(records.error())
        .Warn("Failed to read obsolete installed_plugins JSON database file");
    return std::nullopt;
  }
  return std::move(*records);
}

}  // namespace

struct InstalledPlugins::Store {
  base::UniqueFd lock;
  sqlite3* db = nullptr;

  ~Store() {
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // Takes the lock on fd, waiting without limit, and only then lets SQLite open the file
  // (without its own locking: the lock is ours).
  static Result<std::unique_ptr<Store>> Attach(base::UniqueFd fd, const std::string& path) {
    if (auto locked = base::LockExclusive(fd.Get()); !locked) {
      return Fail(base::Wrapf(locked.error(), "lock {}", path));
    }
    auto store = std::make_unique<Store>();
    store->lock = std::move(fd);
    if (sqlite3_open_v2(path.c_str(), &store->db, SQLITE_OPEN_READWRITE, "unix-none") !=
        SQLITE_OK) {
      return Fail(SqlError(store->db, "open " + path));
    }
    sqlite3_extended_result_codes(store->db, 1);
    if (auto r = Exec(store->db, "PRAGMA journal_mode=DELETE"); !r) return Fail(r.error());
    return store;
  }
};

InstalledPlugins::InstalledPlugins(std::unique_ptr<Store> store) : store_(std::move(store)) {}
InstalledPlugins::InstalledPlugins(InstalledPlugins&&) noexcept = default;
InstalledPlugins& InstalledPlugins::operator=(InstalledPlugins&&) noexcept = default;
InstalledPlugins::~InstalledPlugins() = default;

Result<InstalledPlugins> InstalledPlugins::OpenFile(const std::string& path,
                                                    const std::string& legacyPath) {
  auto attach = [&](int fd) -> Result<InstalledPlugins> {
    auto store = Store::Attach(base::UniqueFd(fd), path);
    if (!store) return Fail(store.error());
    return InstalledPlugins(std::move(*store));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) return attach(fd);
  if (errno != ENOENT) return Fail(Error::FromErrno("open " + path));

  if (auto records = ReadLegacyList(legacyPath)) {
    // Only the process that creates the file fills it; it holds the lock before SQLite
    // sees the file, so no other open reads or writes it half filled.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseMode);
    if (fd >= 0) {
      auto db = attach(fd);
      if (!db) return db;
      sqlite3* sql = db->store_->db;
      auto filled = Transaction(sql, true, [&]() -> Result<void> {
        if (auto r = CreateBucketIfNotExists(sql); !r) return r;
        for (const auto& json : *records) {
          auto key = NextSequence(sql);
          if (!key) return Fail(key.error());
          if (auto r = Put(sql, *key, json); !r) return r;
        }
        return {};
      });
      if (!filled) return Fail(filled.error());
      return db;
    }
    if (errno != EEXIST) return Fail(Error::FromErrno("open " + path));
  }
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kDatabaseMode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path));
  return attach(fd);
}

Result<void> InstalledPlugins::Close() {
  if (!store_) return {};
  std::unique_ptr<Store> store = std::move(store_);
  int rc = sqlite3_close(store->db);
  if (rc != SQLITE_OK) return Fail(SqlError(store->db, "close"));
  store->db = nullptr;
  return {};
}

Result<KeyedPlugins> InstalledPlugins::FindAll() const {
  if (!store_) return Fail(Error("database is closed"));
  KeyedPlugins out;
  auto r = Transaction(store_->db, false, [&] {
    return Visit(store_->db, [&](int64_t key, PluginInfo&& info) {
      out.keys.push_back(key);
      out.plugins.push_back(std::move(info));
      return true;
    });
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<KeyedPlugins> InstalledPlugins::FindManyByName(const std::string& name) const {
  auto all = FindAll();
  if (!all) return all;
  KeyedPlugins out;
  for (size_t i = 0; i < all->keys.size(); ++i) {
    if (all->plugins[i].Name != name) continue;
    out.keys.push_back(all->keys[i]);
    out.plugins.push_back(std::move(all->plugins[i]));
  }
  return out;
}

Result<KeyedPlugin> InstalledPlugins::FindOneWithPredicate(
    const std::function<bool(const PluginInfo&)>& predicate) const {
  if (!store_) return Fail(Error("database is closed"));
  KeyedPlugin found;
  auto r = Transaction(store_->db, false, [&] {
    return Visit(store_->db, [&](int64_t key, PluginInfo&& info) {
      if (!predicate(info)) return true;
      found.key = key;
      found.plugin = std::move(info);
      return false;
    });
  });
  if (!r) return Fail(r.error());
  return found;
}

Result<int64_t> InstalledPlugins::Insert(const PluginInfo& info) {
  auto json = EncodePluginInfo(info);
  if (!json) return Fail(json.error());
  if (!store_) return Fail(Error("database is closed"));
  sqlite3* db = store_->db;
  int64_t key = -1;
  auto r = Transaction(db, true, [&]() -> Result<void> {
    if (auto made = CreateBucketIfNotExists(db); !made) return made;
    auto next = NextSequence(db);
    if (!next) return Fail(next.error());
    key = *next;
    return Put(db, key, *json);
  });
  if (!r) return Fail(r.error());
  return key;
}

Result<void> InstalledPlugins::Update(int64_t key, const PluginInfo& info) {
  auto json = EncodePluginInfo(info);
  if (!json) return Fail(json.error());
  if (!store_) return Fail(Error("database is closed"));
  sqlite3* db = store_->db;
  return Transaction(db, true, [&]() -> Result<void> {
    if (auto made = CreateBucketIfNotExists(db); !made) return made;
    return Put(db, key, *json);
  });
}

Result<void> InstalledPlugins::DeleteByKey(int64_t key) {
  if (!store_) return Fail(Error("database is closed"));
  sqlite3* db = store_->db;
  return Transaction(db, true, [&]() -> Result<void> {
    auto exists = BucketExists(db);
    if (!exists) return Fail(exists.error());
    if (!*exists) return {};
    auto k = EncodeKey(key);
    auto s = Stmt::Prepare(db, kDelete);
    if (!s) return Fail(s.error());
    auto done = s->Blob(1, k.data(), k.size()).Step();
    if (!done) return Fail(done.error());
    return {};
  });
}

Result<InstalledPlugins> loadInstalledPlugins(bool preInstalled) {
  auto dir = preInstalled ? pathutil::GetPreInstalledPluginPath() : pathutil::GetPluginPath();
  if (!dir) return Fail(dir.error());
  // The legacy list is always the shared directory's.
  std::string shared = *dir;
  if (preInstalled) {
    auto p = pathutil::GetPluginPath();
    shared = p ? *p : pathutil::PathOf(p.error());
  }
  return InstalledPlugins::OpenFile(pathutil::Join(*dir, std::string(kDatabaseFileName)),
                                    pathutil::Join(shared, std::string(kLegacyListFileName)));
}

namespace {

// Opens a database, runs op on it and closes it again.
template <typename F>
auto WithDatabase(bool preInstalled, F&& op) -> decltype(op(std::declval<InstalledPlugins&>())) {
  auto db = loadInstalledPlugins(preInstalled);
  if (!db) return Fail(db.error());
  return op(*db);
}

Result<std::vector<PluginInfo>> PluginsOf(Result<KeyedPlugins> r) {
  if (!r) return Fail(r.error());
  return std::move(r->plugins);
}

}  // namespace

Result<KeyedPlugins> _findAllInstalledPlugins() {
  return WithDatabase(false, [](InstalledPlugins& db) { return db.FindAll(); });
}

Result<std::vector<PluginInfo>> getAllInstalledPlugins() {
  return PluginsOf(_findAllInstalledPlugins());
}

Result<std::vector<PluginInfo>> getAllPreInstalledPlugins() {
  return PluginsOf(WithDatabase(true, [](InstalledPlugins& db) { return db.FindAll(); }));
}

Result<std::vector<PluginInfo>> getInstalledPluginsByName(const std::string& name) {
  return PluginsOf(
      WithDatabase(false, [&](InstalledPlugins& db) { return db.FindManyByName(name); }));
}

Result<KeyedPlugin> getInstalledPluginByName(const std::string& name) {
  return WithDatabase(false, [&](InstalledPlugins& db) {
    return db.FindOneWithPredicate([&](const PluginInfo& p) { return p.Name == name; });
  });
}

Result<int64_t> insertNewInstalledPlugin(const PluginInfo& info) {
  return WithDatabase(false, [&](InstalledPlugins& db) { return db.Insert(info); });
}

Result<void> updateInstalledPlugin(int64_t key, const PluginInfo& info) {
  return WithDatabase(false, [&](InstalledPlugins& db) { return db.Update(key, info); });
}

Result<void> deleteInstalledPluginByIndex(int64_t key) {
  return WithDatabase(false, [&](InstalledPlugins& db) { return db.DeleteByKey(key); });
}

void SetWriteFaultForTest(std::optional<Error> err) {
  std::lock_guard lock(FaultMutex());
  WriteFault() = std::move(err);
}

}  // namespace morvex::vyqpluginmanager
