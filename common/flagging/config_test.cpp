#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/file_lock.h"
#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/flagging/test_support.h"
#include "common/httpbase/user_agent.h"

namespace morvex::flagging {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using metadata::Reply;
using testing::HasSubstr;

const std::map<std::string, std::string> kDefaults = {
    {"apiserver.tryPreset", "enabled"},  {"pellonDaemon.active", "enabled"},
    {"resource.cpuLimit", "20"},         {"resource.memLimit", "52428800"},
    {"resource.overloadLimit", "3"},     {"task.concurrencyHardLimit", "500"},
    {"task.keepScriptFile", "disabled"}, {"updator.bootstrapUpdate", "enabled"},
    {"updator.update", "enabled"},
};

// The text form of one item of a parsed table, or nullopt when the table lacks it.
std::optional<std::string> Item(const agentConfig& t, const std::string& name) {
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return it->second->GetString();
}

TEST(ParseConfigContentTest, LineRules) {
  struct Case {
    std::string content;
    const char* item;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"task.concurrencyHardLimit=3000000000", "task.concurrencyHardLimit", std::nullopt},
      {"task.concurrencyHardLimit = 7", "task.concurrencyHardLimit", std::nullopt},
      {"task.concurrencyHardLimit =7", "task.concurrencyHardLimit", std::nullopt},
      {"task.concurrencyHardLimit= 7", "task.concurrencyHardLimit", std::nullopt},
      {"updator.update=Disabled", "updator.update", std::nullopt},
      {"updator.update=disabled # off", "updator.update", std::nullopt},
      {"#updator.update=disabled", "updator.update", std::nullopt},
      {"updator.update", "updator.update", std::nullopt},
      {"updator.update=", "updator.update", std::nullopt},
      {"updator.update=disabled=x", "updator.update", std::nullopt},
      {"=disabled", "updator.update", std::nullopt},
      {"Updator.update=disabled", "updator.update", std::nullopt},
      {"  updator.update=disabled\r", "updator.update", "disabled"},
      {"\t resource.cpuLimit=12.5 \t", "resource.cpuLimit", "12.5"},
      {"resource.cpuLimit=1e2", "resource.cpuLimit", "100"},
      {"resource.cpuLimit=", "resource.cpuLimit", std::nullopt},
      {"resource.cpuLimit=inf", "resource.cpuLimit", std::nullopt},
      {"resource.cpuLimit=nan", "resource.cpuLimit", std::nullopt},
      {"resource.cpuLimit=0x1p4", "resource.cpuLimit", std::nullopt},
      {"task.concurrencyHardLimit=1\ntask.concurrencyHardLimit=2", "task.concurrencyHardLimit",
       "2"},
      {"task.concurrencyHardLimit=1\ntask.concurrencyHardLimit=bad", "task.concurrencyHardLimit",
       "1"},
      {"# comment\n\n   \nresource.memLimit=1024\n", "resource.memLimit", "1024"},
      {"resource.memLimit=1\r\nresource.overloadLimit=9\r\n", "resource.overloadLimit", "9"},
      {"resource.memLimit=1\r\nresource.overloadLimit=9\r\n", "resource.memLimit", "1"},
      {"no.such.item=5", "no.such.item", std::nullopt},
      // Binary content around a valid line.
      {std::string("\x00\xff\xfe=\x01\n", 6) + "task.keepScriptFile=enabled\n" +
           std::string("\x89PNG\x00\x00=\x00", 8),
       "task.keepScriptFile", "enabled"},
      // A huge line before a valid one, and a huge value.
      {std::string(8 << 20, 'x') + "\nupdator.update=disabled", "updator.update", "disabled"},
      {"task.concurrencyHardLimit=" + std::string(1 << 20, '9'), "task.concurrencyHardLimit",
       std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.content.substr(0, 60));
    agentConfig t = parseConfigContent(c.content);
    EXPECT_EQ(Item(t, c.item), c.want);
  }
}

TEST(ParseConfigContentTest, DumpedFormatReadsBack) {
  agentConfig table = CopyConfig(defaultConfig());
  (void)table.at(kResourceCpuLimit)->ParseAndSet("1.5e-05", true);
  (void)table.at(kTaskKeepScriptFile)->ParseAndSet("enabled", true);
  std::string text = FormatConfigContent(table);
  EXPECT_EQ(text.back(), 'd') << "no newline after the last line";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  agentConfig back = parseConfigContent(text);
  ASSERT_EQ(back.size(), 9u);
  for (const auto& [name, value] : table) EXPECT_EQ(Item(back, name), value->GetString());
}

class ConfigTest : public InstallTreeTest {
 protected:
  void ServeConfig(std::string body, int status = 200) {
    md_.Set(kMetadataConfigPath, Reply{status, std::move(body)});
  }
  std::map<std::string, std::string> Fresh() { return GetAllConf(logger_, false); }
  // The defaults with some items changed.
  static std::map<std::string, std::string> DefaultsWith(
      const std::map<std::string, std::string>& changes) {
    auto m = kDefaults;
    for (const auto& [k, v] : changes) m[k] = v;
    return m;
  }
};

TEST_F(ConfigTest, NoSourcesGiveTheDefaultsAndLogEachMissingSource) {
  EXPECT_EQ(Fresh(), kDefaults);
  EXPECT_EQ(capture_->Count({"level=error", "Get config from metaserver failed", "404"}), 1u);
  EXPECT_EQ(capture_->Count({"level=error", "Parse cross version config file failed."}), 1u);
  EXPECT_EQ(capture_->Count({"level=error", "Parse config file failed."}), 1u);
  EXPECT_EQ(md_.CountFor(kMetadataConfigPath), 1u);
  EXPECT_EQ(md_.RequestsFor(kMetadataConfigPath)[0].Header("User-Agent"),
            httpbase::UserAgentValue());

  InitConfig(logger_);
  EXPECT_TRUE(GetUpdatorBootstrapUpdate());
  EXPECT_TRUE(GetUpdatorUpdate());
  EXPECT_EQ(GetTaskConcurrencyHardlimit(), 500);
  EXPECT_FALSE(GetTaskKeepScriptFile());
  EXPECT_EQ(GetResourceCpuLimit(), 20.0);
  EXPECT_EQ(GetResourceMemLimit(), 52428800);
  EXPECT_EQ(GetResourceOverloadLimit(), 3);
  EXPECT_TRUE(GetApiserverTryPreset());
  EXPECT_EQ(GetAllConf(logger_, true), kDefaults);
}

TEST_F(ConfigTest, UnreachableMetadataServiceIsLoggedOnly) {
  int closedPort;
  {
    metadata::FakeMetadataService gone;
    closedPort = gone.Port();
  }
  setenv("MORVEX_PELLON_METADATA_ADDRESS", ("127.0.0.1:" + std::to_string(closedPort)).c_str(), 1);
  Write(DFile("morvex-pellon.conf"), "task.concurrencyHardLimit=9");
  EXPECT_EQ(Fresh(), DefaultsWith({{"task.concurrencyHardLimit", "9"}}));
  EXPECT_EQ(capture_->Count({"level=error", "Get config from metaserver failed"}), 1u);
}

TEST_F(ConfigTest, SourcePrecedence) {
  struct Case {
    const char* name;
    int status;  // of the metadata reply; 0 for none scripted
    std::string metadata, pFile, dFile;
    std::vector<std::string> pMarkers, dMarkers;
    std::map<std::string, std::string> want;  // changes against the defaults
  };
  const std::vector<Case> cases = {
      {"metadata",
       200,
       "updator.update=disabled\ntask.concurrencyHardLimit=10",
       "",
       "",
       {},
       {},
       {{"updator.update", "disabled"}, {"task.concurrencyHardLimit", "10"}}},
      {"metadata 400 is content",
       400,
       "task.keepScriptFile=enabled",
       "",
       "",
       {},
       {},
       {{"task.keepScriptFile", "enabled"}}},
      {"metadata 404 is an error", 404, "task.keepScriptFile=enabled", "", "", {}, {}, {}},
      {"metadata 500 is an error", 500, "task.keepScriptFile=enabled", "", "", {}, {}, {}},
      {"shared file over metadata",
       200,
       "task.concurrencyHardLimit=10",
       "task.concurrencyHardLimit=20",
       "",
       {},
       {},
       {{"task.concurrencyHardLimit", "20"}}},
      {"version file over shared file",
       200,
       "task.concurrencyHardLimit=10",
       "task.concurrencyHardLimit=20\nresource.memLimit=1",
       "task.concurrencyHardLimit=30",
       {},
       {},
       {{"task.concurrencyHardLimit", "30"}, {"resource.memLimit", "1"}}},
      {"shared marker over metadata",
       200,
       "updator.update=enabled",
       "",
       "",
       {"disable_update"},
       {},
       {{"updator.update", "disabled"}}},
      {"version file over shared marker",
       0,
       "",
       "",
       "updator.update=enabled",
       {"disable_update"},
       {},
       {}},
      {"shared file over version marker",
       0,
       "",
       "updator.update=enabled",
       "",
       {},
       {"disable_update"},
       {}},
      {"version marker",
       0,
       "",
       "",
       "",
       {},
       {"disable_bootstrap_update"},
       {{"updator.bootstrapUpdate", "disabled"}}},
      {"both markers in both places",
       0,
       "",
       "",
       "",
       {"disable_update", "disable_bootstrap_update"},
       {"disable_update", "disable_bootstrap_update"},
       {{"updator.update", "disabled"}, {"updator.bootstrapUpdate", "disabled"}}},
      {"invalid file line keeps the lower source",
       200,
       "task.concurrencyHardLimit=10",
       "",
       "task.concurrencyHardLimit=3000000000",
       {},
       {},
       {{"task.concurrencyHardLimit", "10"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "config");
    fs::remove_all(root_ / "1.0" / "config");
    capture_->Clear();
    if (c.status == 0) {
      md_.Remove(kMetadataConfigPath);
    } else {
      ServeConfig(c.metadata, c.status);
    }
    if (!c.pFile.empty()) Write(PFile("morvex-pellon.conf"), c.pFile);
    if (!c.dFile.empty()) Write(DFile("morvex-pellon.conf"), c.dFile);
    for (const auto& m : c.pMarkers) Write(PFile(m), "");
    for (const auto& m : c.dMarkers) Write(DFile(m), "");
    EXPECT_EQ(Fresh(), DefaultsWith(c.want));
    bool metadataOk = c.status != 0 && c.status <= 400;
    EXPECT_EQ(capture_->Count({"Get config from metaserver failed"}), metadataOk ? 0u : 1u);
    EXPECT_EQ(capture_->Count({"level=info", "Get config content from metaserver: "}),
              metadataOk ? 1u : 0u);
  }
}

TEST_F(ConfigTest, MarkerCountsWhateverItIs) {
  fs::create_directories(PFile("disable_update"));      // a directory
  Write(DFile("disable_bootstrap_update"), "enabled");  // content does not matter
  EXPECT_EQ(Fresh(), DefaultsWith({{"updator.update", "disabled"},
                                   {"updator.bootstrapUpdate", "disabled"}}));
}

TEST_F(ConfigTest, UnreadableSourcesAreLoggedAndSkipped) {
  // The shared file is a directory; the version's config directory cannot be made.
  fs::create_directories(PFile("morvex-pellon.conf"));
  Write(PFile("disable_update"), "");
  Write((root_ / "1.0" / "config").string(), "not a directory");
  ServeConfig("resource.overloadLimit=5");
  EXPECT_EQ(Fresh(),
            DefaultsWith({{"resource.overloadLimit", "5"}, {"updator.update", "disabled"}}));
  EXPECT_EQ(capture_->Count({"level=error", "Parse cross version config file failed."}), 1u);
  EXPECT_EQ(capture_->Count({"level=error", "Get config path failed."}), 1u);

  // A binary file with one valid line.
  fs::remove_all(PFile("morvex-pellon.conf"));
  Write(PFile("morvex-pellon.conf"),
        "\x7f"
        "ELF\x02\x01\x00\x00\n\x00\x00resource.memLimit=5\n\xff\xff"s +
            "\nresource.memLimit=77\n" + std::string(4096, '\0'));
  EXPECT_EQ(Fresh()["resource.memLimit"], "77");
}

TEST_F(ConfigTest, OnlyARegularFileOfASaneSizeIsRead) {
  // Set aside: the shared file is what each case plants.
  Write(DFile("morvex-pellon.conf"), "resource.overloadLimit=4");
  const std::string shared = PFile("morvex-pellon.conf");
  fs::create_directories(fs::path(shared).parent_path());

  // A FIFO nobody writes to: refused at once, not waited on.
  ASSERT_EQ(::mkfifo(shared.c_str(), 0644), 0);
  auto fifo = std::async(std::launch::async, [&] { return Fresh(); });
  if (fifo.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the stuck reader go (it sees the end of the file) before failing.
    ::close(::open(shared.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "start-up would hang on the FIFO";
  }
  EXPECT_EQ(fifo.get(), DefaultsWith({{"resource.overloadLimit", "4"}}));
  EXPECT_EQ(capture_->Count(
                {"level=error", "Parse cross version config file failed.", "not a regular file"}),
            1u);
  fs::remove(shared);

  // A device (endless zeros): refused as well.
  fs::create_symlink("/dev/zero", shared);
  EXPECT_EQ(Fresh(), DefaultsWith({{"resource.overloadLimit", "4"}}));
  EXPECT_EQ(capture_->Count(
                {"level=error", "Parse cross version config file failed.", "not a regular file"}),
            2u);
  fs::remove(shared);

  // A regular file far longer than any configuration: not read into memory.
  Write(shared, "resource.memLimit=5\n" + std::string(1024 * 1024, '#'));
  EXPECT_EQ(Fresh(), DefaultsWith({{"resource.overloadLimit", "4"}}));
  EXPECT_EQ(
      capture_->Count({"level=error", "Parse cross version config file failed.", "longer than"}),
      1u);
  fs::remove(shared);

  // An operator's link to a regular file keeps working.
  Write((root_ / "elsewhere.conf").string(), "resource.memLimit=6");
  fs::create_symlink(root_ / "elsewhere.conf", shared);
  EXPECT_EQ(Fresh(), DefaultsWith({{"resource.overloadLimit", "4"}, {"resource.memLimit", "6"}}));
}

TEST_F(ConfigTest, HangingMetadataServiceIsCutAfterTwoSeconds) {
  md_.Set(kMetadataConfigPath, Reply{200, "task.keepScriptFile=enabled", std::chrono::minutes(10)});
  Write(DFile("morvex-pellon.conf"), "resource.overloadLimit=4");
  EXPECT_EQ(Fresh(), DefaultsWith({{"resource.overloadLimit", "4"}}));
  EXPECT_EQ(capture_->Count({"level=error", "Get config from metaserver failed", "timed out"}), 1u);
  md_.ReleaseDelays();
}

TEST_F(ConfigTest, InitConfigFillsTheGettersAndForgetsCallbacks) {
  ServeConfig(
      "updator.bootstrapUpdate=disabled\nupdator.update=disabled\n"
      "task.concurrencyHardLimit=7\ntask.keepScriptFile=enabled\nresource.cpuLimit=12.5\n"
      "resource.memLimit=1048576\nresource.overloadLimit=9\napiserver.tryPreset=disabled\n"
      "pellonDaemon.active=disabled");
  InitConfig(logger_);
  EXPECT_FALSE(GetUpdatorBootstrapUpdate());
  EXPECT_FALSE(GetUpdatorUpdate());
  EXPECT_EQ(GetTaskConcurrencyHardlimit(), 7);
  EXPECT_TRUE(GetTaskKeepScriptFile());
  EXPECT_EQ(GetResourceCpuLimit(), 12.5);
  EXPECT_EQ(GetResourceMemLimit(), 1048576);
  EXPECT_EQ(GetResourceOverloadLimit(), 9);
  EXPECT_FALSE(GetApiserverTryPreset());
  EXPECT_EQ(GetAllConf(logger_, true)["pellonDaemon.active"], "disabled");

  int calls = 0;
  ASSERT_TRUE(RegisterCallbackAndApply(
      logger_, {{kPellonDaemonActive, [&](const log::FieldLogger&, PlainValue) { ++calls; }}}));
  EXPECT_EQ(calls, 1);
  InitConfig(logger_);
  ASSERT_TRUE(UpdateConfigRuntime(logger_, {kPellonDaemonActive, "enabled"}));
  EXPECT_EQ(calls, 1) << "InitConfig empties the callback table";
}

TEST_F(ConfigTest, RegisterCallbackAndApply) {
  InitConfig(logger_);
  std::vector<PlainValue> daemonCalls, limitCalls;
  auto result = RegisterCallbackAndApply(
      logger_, {
                   {kPellonDaemonActive,
                    [&](const log::FieldLogger&, PlainValue v) { daemonCalls.push_back(v); }},
                   {kTaskConcurrencyHardLimit,
                    [&](const log::FieldLogger&, PlainValue v) { limitCalls.push_back(v); }},
                   {"no.such.item", [&](const log::FieldLogger&, PlainValue) { FAIL(); }},
               });
  EXPECT_TRUE(result);
  ASSERT_EQ(daemonCalls.size(), 1u);
  EXPECT_EQ(std::get<bool>(daemonCalls[0]), true);
  ASSERT_EQ(limitCalls.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(limitCalls[0]), 500);
  EXPECT_EQ(capture_->Count({"level=warning", "Unknown configuration item: no.such.item"}), 1u);

  // A second registration replaces the first callback.
  int replaced = 0;
  ASSERT_TRUE(RegisterCallbackAndApply(
      logger_, {{kPellonDaemonActive, [&](const log::FieldLogger&, PlainValue) { ++replaced; }}}));
  ASSERT_TRUE(UpdateConfigRuntime(logger_, {kPellonDaemonActive, "disabled"}));
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(daemonCalls.size(), 1u);
}

TEST_F(ConfigTest, UpdateConfigRuntimeChecksEveryPairFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> pairs;
    const base::Error* sentinel;  // expected identity, or nullptr
    const char* message;
  };
  const std::vector<Case> cases = {
      {"bad integer",
       {"task.concurrencyHardLimit", "abc"},
       nullptr,
       "parse integer \"abc\": invalid syntax"},
      {"valid then unknown",
       {"task.concurrencyHardLimit", "7", "no.such", "1"},
       &ErrUnknownConfigName(),
       "unknown config name"},
      {"valid then bad switch",
       {"resource.memLimit", "1", "updator.update", "yes"},
       &ErrTypeNotMatch(),
       "type mismatch"},
      {"valid then bad real",
       {"task.keepScriptFile", "enabled", "resource.cpuLimit", "inf"},
       nullptr,
       "parse real \"inf\": invalid syntax"},
      {"missing value",
       {"task.keepScriptFile", "enabled", "resource.cpuLimit"},
       nullptr,
       "missing value for config name \"resource.cpuLimit\""},
  };
  InitConfig(logger_);
  int calls = 0;
  ASSERT_TRUE(RegisterCallbackAndApply(
      logger_,
      {{kTaskConcurrencyHardLimit, [&](const log::FieldLogger&, PlainValue) { ++calls; }}}));
  calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UpdateConfigRuntime(logger_, c.pairs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.sentinel));
    }
    EXPECT_EQ(GetAllConf(logger_, true), kDefaults) << "nothing changed";
    EXPECT_EQ(calls, 0);
  }
}

TEST_F(ConfigTest, UpdateConfigRuntimeChangesValuesThenCallsCallbacks) {
  InitConfig(logger_);
  std::vector<std::pair<std::string, PlainValue>> calls;
  ASSERT_TRUE(RegisterCallbackAndApply(
      logger_, {{kPellonDaemonActive,
                 [&](const log::FieldLogger&, PlainValue v) { calls.emplace_back("daemon", v); }},
                {kResourceCpuLimit,
                 [&](const log::FieldLogger&, PlainValue v) { calls.emplace_back("cpu", v); }}}));
  calls.clear();

  ASSERT_TRUE(UpdateConfigRuntime(logger_, {kPellonDaemonActive, "disabled"}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "daemon");
  EXPECT_EQ(std::get<bool>(calls[0].second), false);

  calls.clear();
  ASSERT_TRUE(UpdateConfigRuntime(logger_, {kResourceCpuLimit, "30", kTaskConcurrencyHardLimit, "8",
                                            kResourceCpuLimit, "40.5"}));
  EXPECT_EQ(GetResourceCpuLimit(), 40.5);
  EXPECT_EQ(GetTaskConcurrencyHardlimit(), 8);
  ASSERT_EQ(calls.size(), 2u) << "a name given twice is called back twice";
  EXPECT_EQ(std::get<double>(calls[0].second), 40.5) << "callbacks see the values after the change";
  EXPECT_EQ(std::get<double>(calls[1].second), 40.5);
  EXPECT_EQ(Fresh(), kDefaults) << "no file was written";
}

TEST_F(ConfigTest, UpdateConfigFileRewritesItemLinesOnly) {
  Write(DFile("morvex-pellon.conf"),
        "# managed by hand\n\n  task.concurrencyHardLimit=12  \nunknown.item=1\n"
        "resource.cpuLimit = 3\nupdator.update=Disabled\nresource.memLimit=2048\r\n");
  ASSERT_EQ(chmod(DFile("morvex-pellon.conf").c_str(), 0640), 0);
  ASSERT_TRUE(UpdateConfigFile(
      logger_,
      {kTaskKeepScriptFile, "enabled", kResourceMemLimit, "4096", kResourceMemLimit, "8192"},
      false));
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")),
            "resource.memLimit=8192\ntask.concurrencyHardLimit=12\ntask.keepScriptFile=enabled");
  struct stat st {};
  ASSERT_EQ(stat(DFile("morvex-pellon.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
  EXPECT_FALSE(fs::exists(PFile("morvex-pellon.conf")));
  for (const auto& e : fs::directory_iterator(root_ / "1.0" / "config")) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos)
        << "temporary file left: " << e.path();
  }
}

TEST_F(ConfigTest, TemporariesOfAKilledWriteGoWhenTheFileLockIsNextTaken) {
  Write(DFile("morvex-pellon.conf"), "resource.memLimit=1");
  // What writers killed between creating and renaming their temporary left behind.
  Write(DFile("morvex-pellon.conf.tmp.Ab12Cd"), "resource.memLimit=2");
  Write(DFile(".morvex-pellon.conf.tmp-0123456789ab"), "resource.memLimit=3");
  Write(DFile("other.tmp.Ab12Cd"), "not ours");
  ASSERT_TRUE(UpdateConfigFile(logger_, {kResourceMemLimit, "4096"}, false));
  EXPECT_FALSE(fs::exists(DFile("morvex-pellon.conf.tmp.Ab12Cd")));
  EXPECT_FALSE(fs::exists(DFile(".morvex-pellon.conf.tmp-0123456789ab")));
  EXPECT_TRUE(fs::exists(DFile("other.tmp.Ab12Cd")));
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")), "resource.memLimit=4096");
}

TEST_F(ConfigTest, UpdateConfigFileCrossVersionTouchesOnlyTheSharedFile) {
  const std::string dContent = "task.concurrencyHardLimit=12\n# keep me";
  Write(DFile("morvex-pellon.conf"), dContent);
  Write(DFile("disable_bootstrap_update"), "");
  Write(PFile("disable_update"), "");
  struct stat before {};
  ASSERT_EQ(stat(DFile("morvex-pellon.conf").c_str(), &before), 0);

  ASSERT_TRUE(UpdateConfigFile(logger_, {kResourceOverloadLimit, "6"}, true));
  EXPECT_EQ(Read(PFile("morvex-pellon.conf")), "resource.overloadLimit=6\nupdator.update=disabled")
      << "the shared marker is folded in, the version's is not";
  struct stat mode {};
  ASSERT_EQ(stat(PFile("morvex-pellon.conf").c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0644u) << "a new file gets 0644";
  struct stat after {};
  ASSERT_EQ(stat(DFile("morvex-pellon.conf").c_str(), &after), 0);
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")), dContent);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(capture_->Count({"Parse config file failed."}), 0u) << "D's file is not even read";
}

TEST_F(ConfigTest, UpdateConfigFileFoldsInMarkers) {
  struct Case {
    const char* name;
    std::string dFile;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no line for the item", "", "resource.memLimit=1\nupdator.update=disabled"},
      {"the file's own line wins", "updator.update=enabled",
       "resource.memLimit=1\nupdator.update=enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "1.0" / "config");
    Write(DFile("disable_update"), "");
    if (!c.dFile.empty()) Write(DFile("morvex-pellon.conf"), c.dFile);
    ASSERT_TRUE(UpdateConfigFile(logger_, {kResourceMemLimit, "1"}, false));
    EXPECT_EQ(Read(DFile("morvex-pellon.conf")), c.want);
  }
}

TEST_F(ConfigTest, UpdateConfigFileRejectsBadPairsWithoutWriting) {
  InitConfig(logger_);
  Write(DFile("morvex-pellon.conf"), "task.concurrencyHardLimit=12");
  struct Case {
    std::vector<std::string> pairs;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{kTaskKeepScriptFile, "enabled", "no.such", "1"}, "unknown config name"},
      {{kTaskKeepScriptFile, "on"}, "type mismatch"},
      {{kTaskConcurrencyHardLimit, "3000000000"},
       "parse integer \"3000000000\": value out of range"},
  };
  for (const auto& c : cases) {
    for (bool cross : {false, true}) {
      auto r = UpdateConfigFile(logger_, c.pairs, cross);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")), "task.concurrencyHardLimit=12");
  EXPECT_FALSE(fs::exists(PFile("morvex-pellon.conf")));

  ASSERT_TRUE(UpdateConfigFile(logger_, {kTaskConcurrencyHardLimit, "13"}, false));
  EXPECT_EQ(GetTaskConcurrencyHardlimit(), 500) << "the runtime table is not touched";
}

TEST_F(ConfigTest, UpdateConfigFileFailsWhenTheDirectoryCannotBeHad) {
  Write((root_ / "1.0" / "config").string(), "a file where the directory should be");
  auto r = UpdateConfigFile(logger_, {kTaskKeepScriptFile, "enabled"}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(capture_->Count({"level=error", "Get config path failed.", "CrossVersion=false"}), 1u);
}

// A lock another holder keeps is awaited a few seconds, then the update fails saying so
// and writes nothing.
TEST_F(ConfigTest, UpdateConfigFileWaitsForTheLockWithALimit) {
  Write(DFile("morvex-pellon.conf"), "resource.memLimit=2048");
  const std::string lockFile = DFile("morvex-pellon.conf") + ".lock";
  {
    auto held = base::FileLockGuard::TryAcquire(lockFile);
    ASSERT_TRUE(held) << held.error().Message();
    auto r = UpdateConfigFile(logger_, {kResourceMemLimit, "4096"}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "lock " + lockFile + ": still held by another process after 5 s");
    EXPECT_EQ(Read(DFile("morvex-pellon.conf")), "resource.memLimit=2048");
  }
  ASSERT_TRUE(UpdateConfigFile(logger_, {kResourceMemLimit, "4096"}, false));
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")), "resource.memLimit=4096");
}

// These fork, so they run without the fake metadata service's threads.
using FileUpdateForkTest = InstallTree;

// Runs fn in a child process under uid/gid 65534 when we are root; returns its exit status.
int RunAsNobody(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(FileUpdateForkTest, UpdateConfigFileKeepsAFileItCannotRead) {
  const std::string original = "task.concurrencyHardLimit=12\nresource.memLimit=2048";
  Write(DFile("morvex-pellon.conf"), original);
  fs::permissions(root_, fs::perms::all);
  fs::permissions(root_ / "1.0", fs::perms::all);
  fs::permissions(root_ / "1.0" / "config", fs::perms::all);
  ASSERT_EQ(chmod(DFile("morvex-pellon.conf").c_str(), 0200), 0);  // write-only for its owner
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  int status = RunAsNobody([&] {
    log::Logger childLogger;
    childLogger.SetOutput(std::make_shared<CaptureWriter>());
    auto r = UpdateConfigFile(childLogger, {kTaskKeepScriptFile, "enabled"}, false);
    return r ? 0 : (r.error().Errno() == EACCES ? 1 : 2);
  });
  EXPECT_EQ(status, 1) << "the update fails with the read error";
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")), original);
}

TEST_F(FileUpdateForkTest, ConcurrentFileUpdatesLoseNothing) {
  Write(DFile("morvex-pellon.conf"), "");
  constexpr int kRounds = 40;
  // Another process (as the configure subcommand is) and two threads here, each owning items.
  pid_t child = fork();
  if (child == 0) {
    log::Logger childLogger;
    childLogger.SetOutput(std::make_shared<CaptureWriter>());
    for (int i = 1; i <= kRounds; ++i) {
      if (!UpdateConfigFile(childLogger, {kResourceOverloadLimit, std::to_string(i)}, false)) {
        _exit(1);
      }
    }
    _exit(0);
  }
  auto worker = [&](const char* item) {
    for (int i = 1; i <= kRounds; ++i) {
      ASSERT_TRUE(UpdateConfigFile(logger_, {item, std::to_string(i)}, false));
    }
  };
  std::thread a(worker, kResourceMemLimit);
  std::thread b(worker, kTaskConcurrencyHardLimit);
  a.join();
  b.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Read(DFile("morvex-pellon.conf")),
            "resource.memLimit=40\nresource.overloadLimit=40\ntask.concurrencyHardLimit=40");
}

TEST_F(ConfigTest, ReloadConfigTakesTheSourcesAgainAndCallsEveryCallback) {
  InitConfig(logger_);
  std::vector<bool> daemonCalls;
  ASSERT_TRUE(RegisterCallbackAndApply(
      logger_, {{kPellonDaemonActive, [&](const log::FieldLogger&, PlainValue v) {
                   daemonCalls.push_back(std::get<bool>(v));
                 }}}));
  ASSERT_TRUE(UpdateConfigRuntime(logger_, {kTaskKeepScriptFile, "enabled"}));
  Write(DFile("morvex-pellon.conf"), "updator.update=disabled\nresource.cpuLimit=1e6");
  daemonCalls.clear();

  ReloadConfig(logger_);
  EXPECT_FALSE(GetUpdatorUpdate());
  EXPECT_EQ(GetResourceCpuLimit(), 1e6);
  EXPECT_FALSE(GetTaskKeepScriptFile()) << "a runtime change lasts until the reload";
  EXPECT_EQ(daemonCalls, std::vector<bool>{true}) << "called though its item did not change";
  EXPECT_EQ(GetAllConf(logger_, true),
            DefaultsWith({{"updator.update", "disabled"}, {"resource.cpuLimit", "1e+06"}}));
}

TEST_F(ConfigTest, GetAllConfRuntimeAndFreshDiffer) {
  InitConfig(logger_);
  ASSERT_TRUE(UpdateConfigRuntime(logger_, {kResourceCpuLimit, "0.00001"}));
  Write(PFile("morvex-pellon.conf"), "resource.overloadLimit=11");
  EXPECT_EQ(GetAllConf(logger_, true), DefaultsWith({{"resource.cpuLimit", "1e-05"}}));
  EXPECT_EQ(GetAllConf(logger_, false), DefaultsWith({{"resource.overloadLimit", "11"}}));
  for (const auto& [name, text] : GetAllConf(logger_, true)) EXPECT_FALSE(text.empty()) << name;
}

}  // namespace
}  // namespace morvex::flagging
