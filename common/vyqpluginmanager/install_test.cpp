#include "common/vyqpluginmanager/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <vector>

#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/test_support.h"

namespace morvex::vyqpluginmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class InstallTest : public testsupport::ServerInstallation {
 protected:
  std::string VersionDir(const std::string& version = "1.0.0") const {
    return PluginDir() + "/VYQ-Test/" + version;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(InstallTest, InstallsANewPlugin) {
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
  // Compared without regard to case.
  for (auto& c : offered.Md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  offered.OSType = "BOTH";
  offered.Arch = "ALL";

  auto fetched = installFromOnline(offered, std::chrono::seconds(20), "x64");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->PluginName, "VYQ-Test");
  EXPECT_EQ(fetched->PluginVersion, "1.0.0");
  EXPECT_EQ(fetched->PluginType, "Once");
  EXPECT_TRUE(fetched->AddSysTag);
  EXPECT_EQ(fetched->Entrypoint, VersionDir() + "/bin/run");
  EXPECT_EQ(fetched->ExecutionTimeoutInSeconds, 45);
  EXPECT_EQ(fetched->EnvPluginDir, VersionDir());
  EXPECT_EQ(fetched->EnvPrePluginDir, "");

  EXPECT_EQ(Mode(fetched->Entrypoint), 0744u);
  EXPECT_EQ(Mode(VersionDir()), 0755u);
  EXPECT_FALSE(Exists(PluginDir() + "/VYQ-Test.zip"));

  // The record took the package's interval (0 became 60), type and system-tag switch.
  auto rows = RawRows(DbPath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, 1);
  EXPECT_THAT(rows[0].second, HasSubstr(R"("pluginType":0,"heartbeatInterval":60,)"
                                        R"("isRemoved":false,"addSysTag":true,)"));
  EXPECT_THAT(rows[0].second, HasSubstr(R"("pluginId":"pid-1.0.0")"));
  EXPECT_EQ(offered.HeartbeatInterval, 60);
}

TEST_F(InstallTest, ReplacesTheRecordOfTheSameName) {
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("other")));
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("VYQ-Test", "0.9.0")));
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
  auto fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->EnvPrePluginDir, PluginDir() + "/VYQ-Test/0.9.0");
  auto all = _findAllInstalledPlugins();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->keys.size(), 2u);
  EXPECT_EQ(all->keys[1], 2);
  EXPECT_EQ(all->plugins[1].Version, "1.0.0");
}

TEST_F(InstallTest, ARemovedRecordMakesWayForANewKey) {
  PluginInfo removed = Plugin("VYQ-Test", "0.9.0");
  removed.IsRemoved = true;
  ASSERT_TRUE(insertNewInstalledPlugin(removed));
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("other")));
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
  auto fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  EXPECT_EQ(fetched->EnvPrePluginDir, "");
  auto all = _findAllInstalledPlugins();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->keys.size(), 2u);
  EXPECT_EQ(all->keys[0], 2);
  EXPECT_EQ(all->keys[1], 3);
  EXPECT_EQ(all->plugins[1].Name, "VYQ-Test");
  EXPECT_FALSE(all->plugins[1].IsRemoved);
}

// An entry that names no arch is for every machine, as "all" (any case) is.
TEST_F(InstallTest, EntriesForEveryArchInstall) {
  for (const char* arch : {"", "ALL", "all"}) {
    SCOPED_TRACE(arch);
    std::filesystem::remove_all(PluginDir());
    std::filesystem::create_directories(PluginDir());
    PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
    offered.Arch = arch;
    auto fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
    EXPECT_TRUE(fetched) << fetched.error().Message();
  }
}

// Two versions of one name installed at once, their downloads overlapping: each checks and
// unpacks its own package.
TEST_F(InstallTest, TwoVersionsOfOneNameInstallAtOnce) {
  std::vector<PluginInfo> offers;
  for (const std::string version : {"1.0.0", "2.0.0"}) {
    const std::string bytes = Package(Config("Once", version));
    offers.push_back(Offer("/pkg/" + version + ".zip", bytes, kPluginTypeOnce, version));
    server::Reply slow(200, bytes);
    slow.trickleInterval = std::chrono::milliseconds(1);
    slow.trickleBytes = bytes.size() / 50 + 1;
    server_.SetReply("GET", "/pkg/" + version + ".zip", slow);
  }
  // What another install is downloading under the old shared name stays untouched.
  const std::string shared = PluginDir() + "/VYQ-Test.zip";
  WriteText(shared, "another install's download");
  std::vector<base::Result<Fetched>> results(2, base::Fail(base::Error("not run")));
  std::vector<std::thread> installs;
  for (size_t i = 0; i < 2; ++i) {
    installs.emplace_back(
        [&, i] { results[i] = installFromOnline(offers[i], std::chrono::seconds(30), "x64"); });
  }
  for (auto& t : installs) t.join();
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    EXPECT_EQ(results[i]->PluginVersion, offers[i].Version);
    EXPECT_TRUE(Exists(results[i]->Entrypoint));
  }
  EXPECT_EQ(ReadText(shared), "another install's download");
}

TEST_F(InstallTest, InstallsOfOneNameAtOnceLeaveOneRecord) {
  // Each record step holds the database for its whole find-and-write.
  constexpr int kInstalls = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstalls; ++i) {
    threads.emplace_back([i] {
      PluginInfo p = Plugin("VYQ-Test", fmt::format("1.0.{}", i));
      p.PluginID = "new";
      auto recorded = recordInstalledPlugin(p, [](const PluginInfo& existing, PluginInfo& plugin) {
        plugin.PluginID = existing.PluginID + "+";
      });
      EXPECT_TRUE(recorded) << recorded.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  auto all = _findAllInstalledPlugins();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->plugins.size(), 1u);
  EXPECT_EQ(all->plugins[0].PluginID, "new" + std::string(kInstalls - 1, '+'));
}

TEST_F(InstallTest, CommanderTakesItsDescriptor) {
  const std::string descriptor =
      R"({"pidFile": "c.pid", "endpointType": "unix", "endpointFile": "c.sock", "apiVersion": 2})";
  PluginInfo offered = Offer(
      "/pkg/c.zip",
      Package(Config("Commander", "1.0.0", "/bin/run"), {{"qorv-commander.json", descriptor}}),
      kPluginTypeCommander);
  auto fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  // A leading "/" of the entry path stays inside the version directory.
  EXPECT_EQ(fetched->Entrypoint, VersionDir() + "/bin/run");
  EXPECT_EQ(offered.CommanderInfo.PidFile, "c.pid");
  EXPECT_EQ(offered.CommanderInfo.EndpointFile, "c.sock");
  EXPECT_EQ(offered.CommanderInfo.ApiVersion, "2");
  auto rows = RawRows(DbPath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].second, HasSubstr(R"("pluginType":2,)"));
  EXPECT_THAT(rows[0].second, HasSubstr(R"("endpointType":"unix")"));
}

// Each broken package or record gives its code and message, and nothing is recorded.
TEST_F(InstallTest, BrokenPackagesGiveTheirExitCodes) {
  struct Case {
    const char* name;
    std::function<void(PluginInfo&)> change;  // applied to a good offer
    std::string package;                      // empty: the good package
    int code;
    std::string message;  // the start of the message
  };
  const std::string good = Package(Config("Once"));
  std::vector<Case> cases = {
      {"missing package", [&](PluginInfo& p) { p.Url = server_.URL("/pkg/missing.zip"); }, "",
       kDownloadFail, "Downloading package failed, plugin.Url is ["},
      {"md5 differs", [](PluginInfo& p) { p.Md5 = std::string(32, '0'); }, "", kMd5CheckFail,
       "Md5 not match, onlineInfo.Md5 is [00000000000000000000000000000000], real md5 is ["},
      {"not a zip", nullptr, "plain text", kUnzipErr, "Unzip package err, plugin.Url is ["},
      {"entry leaving the directory", nullptr,
       testsupport::MakeZip({{"config.json", Config("Once")}, {"../escape", "x"}}), kUnzipErr,
       "Unzip package err"},
      {"no config.json", nullptr, testsupport::MakeZip({{"bin/run", "x"}}), kPluginFormatErr,
       "File config.json not exist, "},
      {"config.json not JSON", nullptr, Package("{\"name\": "), kUnmarshalErr,
       "Unmarshal config.json err, config.json is [{\"name\": ], err is ["},
      {"empty type in config.json", nullptr, Package(Config("")), kPluginFormatErr,
       "config.PluginType[Unknown] not match to pluginType[Once]"},
      {"commander without descriptor",
       [](PluginInfo& p) { p.PluginType_ = jsonutil::Value::String("Commander"); },
       Package(Config("Commander")), kPluginFormatErr, "File qorv-commander.json not exist, "},
      {"commander descriptor not JSON",
       [](PluginInfo& p) { p.PluginType_ = jsonutil::Value::String("Commander"); },
       Package(Config("Commander"), {{"qorv-commander.json", "["}}), kUnmarshalErr,
       "Unmarshal qorv-commander.json err, qorv-commander.json is [[], err is ["},
      {"windows package", [](PluginInfo& p) { p.OSType = "windows"; }, "", kPluginFormatErr,
       "Plugin ostype[windows] not suit for this system[linux], plugin.Url is ["},
      {"arm package", [](PluginInfo& p) { p.Arch = "arm"; }, "", kPluginFormatErr,
       "Plugin arch[arm] not suit for this system[x64], plugin.Url is ["},
      {"no entry point", nullptr, Package(Config("Once", "1.0.0", "bin/other")), kPluginFormatErr,
       "Executable file not exist, "},
      {"entry point outside", nullptr, Package(Config("Once", "1.0.0", "../../../config.json")),
       kPluginFormatErr, "Executable path[../../../config.json] is outside the plugin directory"},
      {"entry point is the directory", nullptr, Package(Config("Once", "1.0.0", "")),
       kPluginFormatErr, "Executable path[] is outside the plugin directory"},
      // A NUL ends the path the system sees: "\u0000" alone would name the directory itself.
      {"entry point with a NUL", nullptr, Package(Config("Once", "1.0.0", "\\u0000")),
       kPluginFormatErr, "Executable path["},
      {"entry point with a NUL inside", nullptr,
       Package(Config("Once", "1.0.0", "bin/run\\u0000x")), kPluginFormatErr, "Executable path["},
      {"name with a slash", [](PluginInfo& p) { p.Name = "../VYQ-Test"; }, "", kPluginFormatErr,
       "Plugin name[../VYQ-Test] is not a single path component"},
      {"version dot-dot", [](PluginInfo& p) { p.Version = ".."; }, "", kPluginFormatErr,
       "Plugin version[..] is not a single path component"},
      {"empty version", [](PluginInfo& p) { p.Version = ""; }, "", kPluginFormatErr,
       "Plugin version[] is not a single path component"},
      {"manifest name with a slash", nullptr,
       Package(
           R"({"name": "a/b", "version": "1.0.0", "pluginType": "Once", "runPath": "bin/run"})"),
       kPluginFormatErr, "config.json name[a/b] or version[1.0.0] is not a single path component"},
      {"manifest version dot-dot", nullptr,
       Package(R"({"name": "VYQ-Test", "version": "..", "pluginType": "Once", "runPath": "r"})"),
       kPluginFormatErr, "config.json name[VYQ-Test] or version[..] is not a single path"},
      {"manifest over 1 MiB", nullptr, Package(Config("Once") + std::string(kMaxManifestSize, ' ')),
       kUnzipErr, "Read config.json err, plugin.Url is ["},
      {"commander descriptor over 1 MiB",
       [](PluginInfo& p) { p.PluginType_ = jsonutil::Value::String("Commander"); },
       Package(Config("Commander"),
               {{"qorv-commander.json", "{}" + std::string(kMaxManifestSize, ' ')}}),
       kUnzipErr, "Read qorv-commander.json err, plugin.Url is ["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PluginDir());
    std::filesystem::create_directories(PluginDir());
    server_.ClearRequests();
    PluginInfo offered = Offer("/pkg/test.zip", c.package.empty() ? good : c.package);
    if (c.change) c.change(offered);
    auto fetched = installFromOnline(offered, std::chrono::seconds(20), "x64");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(ExitCode(fetched.error()), c.code) << fetched.error().Message();
    EXPECT_THAT(fetched.error().Message(), StartsWith(c.message));
    EXPECT_FALSE(Exists(DbPath()));
    if (c.code == kDownloadFail) {
      EXPECT_EQ(server_.RequestsTo("/pkg/missing.zip").size(), 3u);
    }
    // The download file is gone on every way out.
    for (const auto& e : std::filesystem::directory_iterator(PluginDir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("VYQ-Test.zip")) << e.path();
    }
    if (c.code == kPluginFormatErr && offered.Name.find('/') != std::string::npos) {
      EXPECT_TRUE(server_.Requests().empty());  // refused before anything was fetched
    }
  }
}

TEST_F(InstallTest, DatabaseAndModeFailuresGiveTheirExitCodes) {
  // 241: the record of the name cannot be read.
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("VYQ-Test", "0.9.0")));
  PutRaw(DbPath(), 1, R"({"name": "VYQ-Test", "timeout": 60})");
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
  auto fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(ExitCode(fetched.error()), kLoadInstalledPluginsErr);
  EXPECT_THAT(fetched.error().Message(), StartsWith("Load installed_plugins err: "));
  std::filesystem::remove(DbPath());

  // 242: the database cannot be written.
  SetWriteFaultForTest(base::Error("disk full"));
  offered = Offer("/pkg/test.zip", Package(Config("Once")));
  fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(ExitCode(fetched.error()), kDumpInstalledPluginsErr);
  EXPECT_EQ(fetched.error().Message(), "Update installed_plugins file err: disk full");
  SetWriteFaultForTest(std::nullopt);

  // 244: the entry point cannot be made executable.
  SetChmodForTest([](const std::string&, mode_t) -> base::Result<void> {
    return base::Fail(base::Error("read-only file system"));
  });
  offered = Offer("/pkg/test.zip", Package(Config("Once")));
  fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(ExitCode(fetched.error()), kExecutablePermissionErr);
  EXPECT_THAT(fetched.error().Message(),
              HasSubstr("Make plugin file executable err, plugin.Url is ["));
  ASSERT_NE(fetched.error().Cause(), nullptr);
  EXPECT_EQ(fetched.error().Cause()->Message(), "read-only file system");
}

TEST_F(InstallTest, AHangingDownloadEndsAtTheDeadline) {
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
  server_.SetReply("GET", "/pkg/test.zip", server::Reply(200, "", {}, std::chrono::seconds(60)));
  auto started = std::chrono::steady_clock::now();
  auto fetched = installFromOnline(offered, std::chrono::seconds(1), "x64");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(ExitCode(fetched.error()), kDownloadFail);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(InstallTest, WithoutAPluginDirectoryNothingIsWritten) {
  SetPLUGINDIR("");
  PluginInfo offered = Offer("/pkg/test.zip", Package(Config("Once")));
  auto fetched = installFromOnline(offered, std::chrono::milliseconds(0), "x64");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(ExitCode(fetched.error()), kDownloadFail);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(InstallTest, PackageListRequest) {
  int calls = 0;
  server_.SetHandler("POST", "/tarsk/api/v1/plugin/list", [&](const server::RecordedRequest&) {
    if (++calls < 3) return server::Reply(502, "busy");
    return server::Reply(200, R"({"code": 200, "pluginList": [{"name": "VYQ-Test",)"
                              R"( "version": "1.0", "timeout": 30}]})");
  });
  auto list = getPackageInfo("VYQ-Test", "", true);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Timeout, "30");  // the reply is read with the tolerant reader
  auto requests = server_.RequestsTo("/tarsk/api/v1/plugin/list");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body,
            "{\n    \"osType\": \"linux\",\n    \"pluginName\": \"VYQ-Test\",\n"
            "    \"version\": \"\",\n    \"pluginType\": \"\",\n    \"arch\": \"x64\"\n}\n");

  // Without the switch no architecture is named; three failures give the last error.
  server_.ClearRequests();
  server_.SetReply("POST", "/tarsk/api/v1/plugin/list", server::Reply(503, "down"));
  list = getPackageInfo("VYQ-Test", "2.0", false);
  ASSERT_FALSE(list);
  requests = server_.RequestsTo("/tarsk/api/v1/plugin/list");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].body, HasSubstr("\"version\": \"2.0\",\n"));
  EXPECT_THAT(requests[0].body, HasSubstr("\"arch\": \"\"\n"));

  server_.SetReply("POST", "/tarsk/api/v1/plugin/list", server::Reply(200, "not json"));
  EXPECT_FALSE(getPackageInfo("VYQ-Test", "", true));
}

TEST_F(InstallTest, ArchitectureWords) {
  struct Case {
    std::string machine;
    std::string arch;
    std::string raw;
  };
  std::vector<Case> cases = {
      {"armv7l", "arm", "armv7l"},       {" AArch64\n", "arm", "aarch64"},
      {"i686", "x86", "i686"},           {"i386", "x86", "i386"},
      {"x86_64", "x64", "x86_64"},       {"AMD64", "x64", "amd64"},
      {"ppc64le", "unknown", "ppc64le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    osutil::SetUnameForTest([m = c.machine] {
      utsname u{};
      std::snprintf(u.machine, sizeof u.machine, "%s", m.c_str());
      return base::Result<utsname>(u);
    });
    auto word = GetArch();
    EXPECT_EQ(word.arch, c.arch);
    EXPECT_EQ(word.rawArch, c.raw);
  }
  EXPECT_THAT(writer_->Text(), HasSubstr("Get Arch: unknown arch: ppc64le"));
  osutil::SetUnameForTest(
      [] { return base::Result<utsname>(base::Fail(base::Error("no uname"))); });
  writer_->Clear();
  EXPECT_EQ(GetArch().arch, "unknown");
  EXPECT_THAT(writer_->Text(), HasSubstr("Get Arch: GetUnameMachine err: no uname"));
}

TEST(ExitCodeTest, TableAndCodes) {
  EXPECT_EQ(ErrorStrMap().size(), 16u);
  EXPECT_EQ(ErrorStrMap().begin()->first, 232);
  EXPECT_EQ(ErrorStrMap().at(236), "UNZIP_ERR");
  EXPECT_EQ(ErrorStrMap().at(241), "LOAD_INSTALLEDPLUGINS_ERR");
  EXPECT_EQ(ErrorStrMap().rbegin()->second, "EXECUTE_TIMEOUT_ERR");
  EXPECT_EQ(ErrPackageNotFound().Message(), "Could not found package");

  base::Error cause("io");
  base::Error err = NewExitingError(kMd5CheckFail, "Md5 not match", cause);
  EXPECT_EQ(err.Message(), "Md5 not match");
  EXPECT_EQ(ExitCode(err), 239);
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(ExitCode(base::Wrapf(err, "install")), 239);
  EXPECT_EQ(ExitCode(cause), std::nullopt);
  EXPECT_EQ(TimeoutSeconds("45"), 45);
  EXPECT_EQ(TimeoutSeconds("+7"), 7);
  EXPECT_EQ(TimeoutSeconds("-1"), -1);
  for (const char* bad : {"", "abc", "1.5", " 5", "+-5", "99999999999"}) {
    EXPECT_EQ(TimeoutSeconds(bad), 60) << bad;
  }
}

}  // namespace
}  // namespace morvex::vyqpluginmanager
