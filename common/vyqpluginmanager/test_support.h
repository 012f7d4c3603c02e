// Test support for the plug-in library's tests: a temporary installation (D inside P) whose
// directories the path getters find, with raw access to its database files. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/pathutil/pathutil.h"
#include "common/util/http_test_support.h"
#include "common/vyqpluginmanager/installed_plugins.h"

namespace morvex::vyqpluginmanager::testsupport {

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vyqplugin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    exe_ = root_ + "/D/morvex-service";
    std::filesystem::create_directories(root_ + "/D");
    pathutil::SetExecutablePathForTest(exe_);
    log::GetLogger().SetOutput(writer_);
  }
  void TearDown() override {
    SetWriteFaultForTest(std::nullopt);
    pathutil::SetExecutablePathForTest("");
    std::filesystem::remove_all(root_);
  }

  std::string PluginDir() const { return root_ + "/plugin"; }
  std::string DbPath() const { return PluginDir() + "/installed_plugins.db"; }
  std::string PreInstalledDbPath() const { return root_ + "/D/plugin/installed_plugins.db"; }
  std::string LegacyPath() const { return PluginDir() + "/installed_plugins"; }

  static void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  // The rows of the bucket as stored (key read little-endian, value text), straight from
  // SQLite.
  static std::vector<std::pair<int64_t, std::string>> RawRows(const std::string& path) {
    std::vector<std::pair<int64_t, std::string>> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM \"pluginList\" ORDER BY key", -1, &s,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        auto* k = static_cast<const unsigned char*>(sqlite3_column_blob(s, 0));
        uint64_t key = 0;
        for (int i = 0; i < sqlite3_column_bytes(s, 0) && i < 8; ++i) {
          key |= static_cast<uint64_t>(k[i]) << (8 * i);
        }
        auto* v = static_cast<const char*>(sqlite3_column_blob(s, 1));
        rows.emplace_back(static_cast<int64_t>(key),
                          std::string(v, static_cast<size_t>(sqlite3_column_bytes(s, 1))));
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rows;
  }

  // Stores a raw value under key (the bucket must exist).
  static void PutRaw(const std::string& path, int64_t key, const std::string& value) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO \"pluginList\" VALUES (?1, ?2)", -1,
                                 &s, nullptr),
              SQLITE_OK);
    unsigned char k[8];
    for (int i = 0; i < 8; ++i)
      k[i] = static_cast<unsigned char>(static_cast<uint64_t>(key) >> (8 * i));
    sqlite3_bind_blob(s, 1, k, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }

  static PluginInfo Plugin(std::string name, std::string version = "1.0",
                           std::string_view type = kPluginTypeOnce) {
    PluginInfo p;
    p.Name = std::move(name);
    p.Version = std::move(version);
    p.SetPluginType(type);
    return p;
  }

  std::string root_;
  std::string exe_;
  std::shared_ptr<util::testsupport::MemoryWriter> writer_ =
      std::make_shared<util::testsupport::MemoryWriter>();
};

}  // namespace morvex::vyqpluginmanager::testsupport
