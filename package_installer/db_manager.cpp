#include "package_installer/db_manager.h"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>

#include "package_installer/file_utils.h"
#include "package_installer/log.h"
#include "package_installer/pellon_path.h"

namespace morvex::installer {
namespace {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

constexpr char kFileName[] = "packageinfo.db";

constexpr char kColumns[] =
    "package_id, display_name, display_version, publisher, url, md5, arch, install_date";

// The statement prepared with values bound as text to ?1, ?2, ...; empty when that fails.
// The values must outlive the statement.
Statement Prepare(sqlite3* db, const std::string& sql, const std::vector<std::string>& values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return Statement(nullptr, sqlite3_finalize);
  }
  Statement stmt(raw, sqlite3_finalize);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (sqlite3_bind_text(raw, static_cast<int>(i + 1), values[i].data(),
                          static_cast<int>(values[i].size()), SQLITE_STATIC) != SQLITE_OK) {
      return Statement(nullptr, sqlite3_finalize);
    }
  }
  return stmt;
}

std::string Column(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))
                         : std::string();
}

std::string SelectWhere(const std::string& condition) {
  std::string sql = std::string("SELECT ") + kColumns + " FROM package_infos";
  if (!condition.empty()) sql += " WHERE " + condition;
  return sql + " ORDER BY rowid;";
}

}  // namespace

const char* const DBManager::kCreateTable =
    "CREATE TABLE package_infos(package_id INT PRIMARY KEY     NOT NULL,display_name           "
    "TEXT    NOT NULL,display_version        TEXT    NOT NULL,publisher              TEXT    "
    "NOT NULL,url                    TEXT    NOT NULL,md5                    TEXT    NOT "
    "NULL,arch                    TEXT    NOT NULL,install_date           datetime     NOT "
    "NULL );";

int callback(void* data, int argc, char** argv, char** /*columnNames*/) {
  if (argc == 1 && std::atoi(argv[0] != nullptr ? argv[0] : "0") != 1) {
    static_cast<DBManager*>(data)->CreateTable();
  }
  return 0;
}

DBManager::DBManager() {
  Open();
  IsTableExist("package_infos");
}

DBManager::~DBManager() { sqlite3_close(db_); }

void DBManager::Open() {
  std::string dir;
  if (!PellonPath::GetDefaultUserDataDirectory(dir)) {
    Log::Error(std::string("Get user data dir failed"));
    return;
  }
  const std::string path = dir + FileUtils::separator() + kFileName;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    Unreadable(sqlite3_errmsg(db_));
  }
  // The file opens whatever it holds: read it through once, so that one that is not a
  // database, or a damaged one, ends the run here and not as empty listings.
  Statement check = Prepare(db_, "PRAGMA quick_check;", {});
  if (!check || sqlite3_step(check.get()) != SQLITE_ROW) Unreadable(sqlite3_errmsg(db_));
  if (std::string verdict = Column(check.get(), 0); verdict != "ok") Unreadable(verdict);
}

void DBManager::Unreadable(const std::string& why) {
  Log::Error("Can't open database: %s\n", why.c_str());
  sqlite3_close(db_);
  db_ = nullptr;
  std::exit(255);
}

void DBManager::IsTableExist(std::string table) {
  if (db_ == nullptr) return;
  const std::vector<std::string> values{std::move(table)};
  Statement stmt = Prepare(
      db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1;", values);
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) Unreadable(sqlite3_errmsg(db_));
  std::string count = Column(stmt.get(), 0);
  char* row[] = {count.data()};
  char name[] = "count(*)";
  char* names[] = {name};
  callback(this, sqlite3_column_count(stmt.get()), row, names);
}

void DBManager::CreateTable() {
  char* error = nullptr;
  if (sqlite3_exec(db_, kCreateTable, nullptr, nullptr, &error) != SQLITE_OK) {
    Log::Error("create table failed sql: %s, error: %s", kCreateTable,
               error != nullptr ? error : sqlite3_errmsg(db_));
  }
  sqlite3_free(error);
}

bool DBManager::Exec(std::string sql, std::vector<std::string> values) {
  Statement stmt = Prepare(db_, sql, values);
  int rc = stmt ? sqlite3_step(stmt.get()) : SQLITE_ERROR;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Log::Error("SQL error, sql: %s, error: %s\n", sql.c_str(), sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

bool DBManager::Write(const PackageInfo& p) {
  return Exec(
      "INSERT OR REPLACE INTO package_infos(package_id, display_name, display_version, "
      "publisher, url, md5, arch, install_date) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "datetime('now'));",
      {p.package_id, p.display_name, p.display_version, p.publisher, p.url, p.md5, p.arch});
}

bool DBManager::ReplaceInto(std::vector<PackageInfo> packages) {
  bool written = true;
  for (const PackageInfo& p : packages) written = Write(p) && written;
  return written;
}

bool DBManager::ReplaceRecord(const PackageInfo& newer, std::string olderId) {
  if (!Exec("BEGIN IMMEDIATE;")) return false;
  // Compared as the column compares ids ("0042" is 42): the older record goes unless the
  // newer one has replaced it already.
  if (Write(newer) &&
      Exec("DELETE FROM package_infos WHERE package_id = ?1 AND package_id <> ?2;",
           {std::move(olderId), newer.package_id}) &&
      Exec("COMMIT;")) {
    return true;
  }
  Exec("ROLLBACK;");
  return false;
}

bool DBManager::Delete(std::string packageId) {
  return Exec("DELETE FROM package_infos WHERE package_id = ?1;", {std::move(packageId)});
}

std::vector<PackageInfo> DBManager::GetPackageInfosById(std::string packageId) {
  return Query(SelectWhere("package_id = ?1"), {std::move(packageId)});
}

std::vector<PackageInfo> DBManager::GetPackageInfos(std::string name, bool exact) {
  if (name.empty()) return Query(SelectWhere(""), {});
  return Query(SelectWhere(exact ? "display_name = ?1" : "display_name LIKE '%' || ?1 || '%'"),
               {std::move(name)});
}

std::vector<PackageInfo> DBManager::GetPackageInfos(std::string name, std::string version,
                                                    std::string arch) {
  if (name.empty()) return Query(SelectWhere(""), {});
  std::string condition = "display_name LIKE ?1";
  std::vector<std::string> values{std::move(name)};
  if (!version.empty()) {
    values.push_back(std::move(version));
    condition += " AND display_version = ?" + std::to_string(values.size());
  }
  if (!arch.empty()) {
    values.push_back(std::move(arch));
    condition += " AND arch = ?" + std::to_string(values.size());
  }
  return Query(SelectWhere(condition), values);
}

std::vector<PackageInfo> DBManager::Query(const std::string& sql,
                                          const std::vector<std::string>& values) {
  std::vector<PackageInfo> packages;
  if (db_ == nullptr) return packages;
  Statement stmt = Prepare(db_, sql, values);
  if (!stmt) Unreadable(sqlite3_errmsg(db_));
  for (int rc; (rc = sqlite3_step(stmt.get())) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) Unreadable(sqlite3_errmsg(db_));
    PackageInfo p;
    p.package_id = Column(stmt.get(), 0);
    p.display_name = Column(stmt.get(), 1);
    p.display_version = Column(stmt.get(), 2);
    p.publisher = Column(stmt.get(), 3);
    p.url = Column(stmt.get(), 4);
    p.md5 = Column(stmt.get(), 5);
    p.arch = Column(stmt.get(), 6);
    p.install_date = Column(stmt.get(), 7);
    packages.push_back(std::move(p));
  }
  return packages;
}

}  // namespace morvex::installer
