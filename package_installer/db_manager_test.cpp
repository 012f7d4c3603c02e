#include "package_installer/db_manager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>

#include "package_installer/file_utils.h"
#include "package_installer/net_test_support.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

// The creation statement as written in the schema.
constexpr char kSchema[] =
    "CREATE TABLE package_infos(package_id INT PRIMARY KEY     NOT NULL,display_name "
    "          TEXT    NOT NULL,display_version        TEXT    NOT NULL,publisher    "
    "          TEXT    NOT NULL,url                    TEXT    NOT NULL,md5          "
    "          TEXT    NOT NULL,arch                    TEXT    NOT NULL,install_date"
    "           datetime     NOT NULL );";

// SQLite keeps it without the final ";".
const std::string kStored = std::string(kSchema, sizeof kSchema - 2);

PackageInfo Package(std::string id, std::string name, std::string version = "1.0",
                    std::string arch = "x64") {
  PackageInfo p;
  p.package_id = std::move(id);
  p.display_name = std::move(name);
  p.display_version = std::move(version);
  p.newversion = "never stored";
  p.publisher = "publisher";
  p.install_date = "2000-01-01 00:00:00";
  p.url = "https://repo.test/" + p.display_name + ".zip";
  p.md5 = "0123456789abcdef0123456789abcdef";
  p.arch = std::move(arch);
  return p;
}

std::vector<std::string> Names(const std::vector<PackageInfo>& packages) {
  std::vector<std::string> names;
  for (const auto& p : packages) names.push_back(p.display_name);
  return names;
}

// The package database in $XDG_DATA_HOME of a temporary directory, looked at also through
// a connection of its own.
class DBManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::Get();
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  std::string DbPath() const { return dir_ / "data/Morvex/pellon/packageinfo.db"; }

  // The rows of a query of the file, columns joined by "|".
  std::vector<std::string> Raw(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          db, sql.c_str(),
          [](void* out, int argc, char** argv, char**) {
            std::string row;
            for (int i = 0; i < argc; ++i)
              row += (i ? "|" : "") + std::string(argv[i] ? argv[i] : "NULL");
            static_cast<std::vector<std::string>*>(out)->push_back(row);
            return 0;
          },
          &rows, nullptr);
    }
    sqlite3_close(db);
    return rows;
  }

  TempDir dir_;
};

TEST_F(DBManagerTest, TheFirstOpenCreatesTheTableAndLaterOnesNothing) {
  {
    DBManager db;
    EXPECT_TRUE(Exists(DbPath()));
    EXPECT_TRUE(db.GetPackageInfos("", false).empty());
    db.ReplaceInto({Package("7", "kept")});
  }
  EXPECT_EQ(Raw("SELECT type, name, sql FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{std::string("table|package_infos|") + kStored});
  auto before = Raw("SELECT * FROM sqlite_master");
  std::size_t mark = TestLog::Get().Mark();
  {
    DBManager db;
    EXPECT_EQ(Names(db.GetPackageInfos("", true)), std::vector<std::string>{"kept"});

    // The existence query's row goes through callback: a count other than 1 creates the
    // table (which fails here and is logged), 1 or a row of another shape does nothing.
    char one[] = "1", zero[] = "0", name[] = "count(*)";
    char* oneRow[] = {one};
    char* zeroRow[] = {zero, zero};
    char* names[] = {name, name};
    EXPECT_EQ(callback(&db, 1, oneRow, names), 0);
    EXPECT_EQ(callback(&db, 2, zeroRow, names), 0);
    EXPECT_EQ(TestLog::Get().Since(mark), "") << "the second open created nothing";
    EXPECT_EQ(callback(&db, 1, zeroRow, names), 0);
    EXPECT_NE(TestLog::Get().Since(mark).find(std::string("create table failed sql: ") + kSchema +
                                              ", error: table package_infos already exists"),
              std::string::npos)
        << TestLog::Get().Since(mark);
  }
  EXPECT_EQ(Raw("SELECT * FROM sqlite_master"), before);
}

TEST_F(DBManagerTest, RecordsAreWrittenReplacedAndDeleted) {
  DBManager db;
  db.ReplaceInto(
      {Package("0042", "numeric"), Package("abc' OR '1'='1", "text id"), Package("3", "third")});
  EXPECT_EQ(Raw("SELECT package_id, typeof(package_id) FROM package_infos ORDER BY rowid"),
            (std::vector<std::string>{"42|integer", "abc' OR '1'='1|text", "3|integer"}));
  for (const char* id : {"0042", "42"}) {
    auto found = db.GetPackageInfosById(id);
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(found[0].package_id, "42");
    EXPECT_EQ(found[0].display_name, "numeric");
  }
  EXPECT_EQ(Names(db.GetPackageInfosById("abc' OR '1'='1")), std::vector<std::string>{"text id"});
  EXPECT_TRUE(db.GetPackageInfosById("abc").empty());

  // Every field read back in place; the install date is the database's UTC now.
  PackageInfo got = db.GetPackageInfosById("3").at(0);
  PackageInfo want = Package("3", "third");
  EXPECT_EQ(got.display_version, want.display_version);
  EXPECT_EQ(got.publisher, want.publisher);
  EXPECT_EQ(got.url, want.url);
  EXPECT_EQ(got.md5, want.md5);
  EXPECT_EQ(got.arch, want.arch);
  EXPECT_EQ(got.newversion, "");
  EXPECT_EQ(Raw("SELECT install_date = datetime(install_date) AND "
                "abs(strftime('%s', install_date) - strftime('%s', 'now')) < 300 FROM "
                "package_infos WHERE package_id = 3"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(got.install_date,
            Raw("SELECT install_date FROM package_infos WHERE package_id = 3")[0]);

  // A replaced record comes last.
  db.ReplaceInto({Package("42", "numeric", "2.0")});
  EXPECT_EQ(Names(db.GetPackageInfos("", false)),
            (std::vector<std::string>{"text id", "third", "numeric"}));
  EXPECT_EQ(db.GetPackageInfosById("0042").at(0).display_version, "2.0");

  db.Delete("abc' OR 1=1 --");
  EXPECT_EQ(db.GetPackageInfos("", false).size(), 3u) << "a quote is plain text";
  db.Delete("0042");
  db.Delete("abc' OR '1'='1");
  EXPECT_EQ(Names(db.GetPackageInfos("", false)), std::vector<std::string>{"third"});
}

TEST_F(DBManagerTest, NameMatches) {
  DBManager db;
  std::vector<PackageInfo> all = {
      Package("1", "MyTool", "1.0", "x64"),  Package("2", "Tool", "2.0", "x86"),
      Package("3", "my_tool", "1.0", "x86"), Package("4", "my%tool", "1.0", "x64"),
      Package("5", "myXtool", "2.0", "x64"), Package("6", "it's \"q\"", "1.0", "x64")};
  db.ReplaceInto(all);
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    bool exact;
    V want;
  } cases[] = {
      {"tool", false, {"MyTool", "Tool", "my_tool", "my%tool", "myXtool"}},
      {"tool", true, {}},
      {"Tool", true, {"Tool"}},
      {"my_tool", false, {"my_tool", "my%tool", "myXtool"}},
      {"my_tool", true, {"my_tool"}},
      {"y%t", false, {"MyTool", "my_tool", "my%tool", "myXtool"}},
      {"it's \"q\"", true, {"it's \"q\""}},
      {"'", false, {"it's \"q\""}},
      {"", true, Names(all)},
      {"", false, Names(all)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(db.GetPackageInfos(c.name, c.exact)), c.want) << c.name << " " << c.exact;
  }
  struct PatternCase {
    std::string name, version, arch;
    V want;
  } patterns[] = {
      {"tool", "", "", {"Tool"}},
      {"my_tool", "", "", {"my_tool", "my%tool", "myXtool"}},
      {"%tool", "1.0", "", {"MyTool", "my_tool", "my%tool"}},
      {"%tool", "1.0", "x64", {"MyTool", "my%tool"}},
      {"%tool", "", "x86", {"Tool", "my_tool"}},
      {"%tool", "1.0' OR '1'='1", "", {}},
      {"", "9.9", "none", Names(all)},
  };
  for (const auto& c : patterns) {
    EXPECT_EQ(Names(db.GetPackageInfos(c.name, c.version, c.arch)), c.want)
        << c.name << " " << c.version << " " << c.arch;
  }
}

// A database that cannot be opened ends the run with 255. The child's exit runs the test
// binary's clean-ups, which remove the log's directory: the log is kept through a second
// link and put back after.
TEST_F(DBManagerTest, AFileThatCannotBeOpenedEndsTheProcess) {
  std::string dir;
  PellonPath::GetDefaultUserDataDirectory(dir);
  ASSERT_EQ(::mkdir(DbPath().c_str(), 0755), 0);
  const std::string log = Log::get().GetFileName(), kept = dir_ / "log";
  ASSERT_EQ(::link(log.c_str(), kept.c_str()), 0);
  std::size_t mark = TestLog::Get().Mark();
  EXPECT_EXIT(DBManager(), ::testing::ExitedWithCode(255), "");
  std::string written = ReadText(kept).substr(mark);
  EXPECT_NE(written.find("ERROR [default] Can't open database: unable to open database file\n"),
            std::string::npos)
      << written;
  ::mkdir(FileUtils::dirname(log.c_str()).c_str(), 0700);
  (void)::link(kept.c_str(), log.c_str());
}

}  // namespace
}  // namespace morvex::installer
