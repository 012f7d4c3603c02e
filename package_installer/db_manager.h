#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace morvex::installer {

// One software package as the repository names it and the package database records it.
struct PackageInfo {
  std::string package_id;
  std::string display_name;
  std::string display_version;
  std::string newversion;  // the repository's newest version; never stored
  std::string publisher;
  std::string install_date;  // UTC "YYYY-MM-DD HH:MM:SS", as the database wrote it
  std::string url;
  std::string md5;
  std::string arch;
};

// The record of installed packages: table "package_infos" of the SQLite file
// <user data directory>/packageinfo.db, one record per package id. Every value is bound as
// text; the package id column has integer affinity, so "0042" is stored (and found) as 42.
// Queries return records in the order they were written, a replaced record counting as
// newly written.
class DBManager {
 public:
  // Open, then IsTableExist("package_infos").
  DBManager();
  virtual ~DBManager();
  DBManager(const DBManager&) = delete;
  DBManager& operator=(const DBManager&) = delete;

  // Opens or creates the file and reads it through. When it cannot be opened or read (it is
  // not a database, or a damaged one) the error is logged and the process ends with status
  // 255; so does a later query that cannot be read.
  void Open();
  // Creates the table unless the schema holds exactly one table of that name.
  void IsTableExist(std::string table);
  void CreateTable();
  // Runs one statement with values bound as text to ?1, ?2, ...; a failure is logged and
  // gives false.
  bool Exec(std::string sql, std::vector<std::string> values = {});

  // Writes each package in turn (install date: the database's UTC now), replacing the
  // record of the same id; false when a write failed.
  bool ReplaceInto(std::vector<PackageInfo> packages);
  // In one transaction: writes newer as ReplaceInto does and deletes the record of olderId,
  // unless that is newer's own id; false (and nothing changed) when it failed.
  bool ReplaceRecord(const PackageInfo& newer, std::string olderId);
  bool Delete(std::string packageId);

  std::vector<PackageInfo> GetPackageInfosById(std::string packageId);
  // Empty name: every record; exact: the records of that name (case-sensitive); else the
  // records whose name contains it by LIKE ("%" and "_" in name act as wildcards).
  std::vector<PackageInfo> GetPackageInfos(std::string name, bool exact);
  // Empty name: every record; else the records whose name matches the LIKE pattern name
  // and, when given, the version and the architecture.
  std::vector<PackageInfo> GetPackageInfos(std::string name, std::string version, std::string arch);

  // The statement that creates the table, exactly as the schema keeps it.
  static const char* const kCreateTable;

 private:
  std::vector<PackageInfo> Query(const std::string& sql, const std::vector<std::string>& values);
  bool Write(const PackageInfo& package);
  // Logs why the database cannot be used and ends the process with status 255.
  [[noreturn]] void Unreadable(const std::string& why);

  sqlite3* db_ = nullptr;
};

// Receives the row of the table-existence query (sqlite3_exec's callback form): runs
// CreateTable on the DBManager in data when the row's one column is not 1.
int callback(void* data, int argc, char** argv, char** columnNames);

}  // namespace morvex::installer
