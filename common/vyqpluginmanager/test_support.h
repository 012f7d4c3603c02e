// Test support for the plug-in library's tests: a temporary installation (D inside P) whose
// directories the path getters find, with raw access to its database files. Test code only.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/core/util.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "common/vyqpluginmanager/install.h"
#include "common/vyqpluginmanager/installed_plugins.h"
#include "testing/server/fake_server.h"
#include "testing/zip/zip_builder.h"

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

 public:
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

 protected:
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

// Package zips are built in memory.
using testing_zip::MakeZip;
using testing_zip::ZipEntry;

// An installation whose plug-in directory is PLUGINDIR, with the fake management server
// as the server host, the machine an "x86_64", and pauses between tries of 10 ms.
class ServerInstallation : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    requester::SetRootCAProviders(
        {std::make_shared<util::testsupport::FixedCAProvider>("TestCA", server_.CA().CertPem())});
    requester::SetAPIServerProviders(
        {std::make_shared<util::testsupport::FixedServerProvider>(server_.HostPort())});
    auto dir = pathutil::GetPluginPath();
    ASSERT_TRUE(dir);
    SetPLUGINDIR(*dir);
    SetRetryPauseForTest(std::chrono::milliseconds(10));
    osutil::SetUnameForTest([] {
      utsname u{};
      std::snprintf(u.machine, sizeof u.machine, "x86_64");
      return base::Result<utsname>(u);
    });
  }
  void TearDown() override {
    osutil::SetUnameForTest(nullptr);
    SetRetryPauseForTest(std::chrono::milliseconds(-1));
    SetChmodForTest(nullptr);
    SetPLUGINDIR("");
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    Installation::TearDown();
  }

  // A package: "config.json" with the given text, an entry "bin/run", and more entries.
  static std::string Package(const std::string& config, std::vector<ZipEntry> more = {}) {
    more.push_back({"config.json", config});
    more.push_back({"bin/run", "#!/bin/sh\nexit 0\n", 0100600});
    return MakeZip(more);
  }
  static std::string Config(std::string_view type, std::string_view version = "1.0.0",
                            std::string_view runPath = "bin/run") {
    return fmt::format(R"({{"name": "VYQ-Test", "version": "{}", "pluginType": "{}",)"
                       R"( "runPath": "{}", "timeout": "45", "heartbeatInterval": 0,)"
                       R"( "addSysTag": true}})",
                       version, type, runPath);
  }

  // Serves the bytes at path and returns the server record offering them.
  PluginInfo Offer(const std::string& path, const std::string& bytes,
                   std::string_view type = kPluginTypeOnce, std::string version = "1.0.0") {
    server_.SetReply("GET", path, server::Reply(200, bytes));
    PluginInfo p;
    p.PluginID = "pid-" + version;
    p.Name = "VYQ-Test";
    p.Version = std::move(version);
    p.Url = server_.URL(path);
    p.Md5 = util::ComputeStrMd5(bytes);
    p.OSType = "linux";
    p.Arch = "x64";
    p.Timeout = "45";
    p.PluginType_ = jsonutil::Value::String(std::string(type));
    return p;
  }

  server::FakeServer server_;
};

}  // namespace morvex::vyqpluginmanager::testsupport
