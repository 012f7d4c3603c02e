#include "common/vyqpluginmanager/installed_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/vyqpluginmanager/test_support.h"
#include "testing/process/run_program.h"

namespace morvex::vyqpluginmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class InstalledPluginsTest : public testsupport::Installation {
 protected:
  // The legacy list's text with these records.
  static std::string LegacyList(const std::string& items) {
    return R"({"pluginList": [)" + items + "]}";
  }

  // Waits until the kernel shows process pid waiting for a flock.
  static bool WaitUntilBlockedOnFlock(const std::string& pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream locks(ReadText("/proc/locks"));
      for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos &&
            line.find(" " + pid + " ") != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(InstalledPluginsTest, MissingDatabaseWithoutLegacyListIsCreatedEmpty) {
  auto db = loadInstalledPlugins(false);
  ASSERT_TRUE(db) << db.error().Message();
  auto all = db->FindAll();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_THAT(all->keys, IsEmpty());
  EXPECT_THAT(all->plugins, IsEmpty());
  EXPECT_TRUE(db->Close());
  EXPECT_THAT(writer_->Text(),
              HasSubstr("Failed to open obsolete installed_plugins JSON database"));
  struct stat st {};
  ASSERT_EQ(::stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0640u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(InstalledPluginsTest, LegacyListFillsTheMissingDatabaseInListOrder) {
  const std::string legacy = LegacyList(
      R"({"name": "b-first", "version": "1.0", "pluginType": "Persist", "timeout": 30},
         {"name": "a-second", "version": "2.0", "pluginType": 2, "isRemoved": true})");
  // The pre-installed database is filled from the shared directory's legacy list too.
  for (bool preInstalled : {false, true}) {
    SCOPED_TRACE(preInstalled);
    std::filesystem::remove(DbPath());
    std::filesystem::remove(PreInstalledDbPath());
    WriteText(LegacyPath(), legacy);
    auto db = loadInstalledPlugins(preInstalled);
    ASSERT_TRUE(db) << db.error().Message();
    auto all = db->FindAll();
    ASSERT_TRUE(all) << all.error().Message();
    EXPECT_THAT(all->keys, ElementsAre(1, 2));
    ASSERT_EQ(all->plugins.size(), 2u);
    EXPECT_EQ(all->plugins[0].Name, "b-first");
    EXPECT_EQ(all->plugins[0].Timeout, "30");  // the tolerant reader took the number
    EXPECT_EQ(all->plugins[0].PluginType(), "Persist");
    EXPECT_EQ(all->plugins[1].PluginType(), "Commander");
    EXPECT_TRUE(all->plugins[1].IsRemoved);
    ASSERT_TRUE(db->Close());

    // "pluginType" keeps its form; every field is written, in the record's order.
    auto rows = RawRows(preInstalled ? PreInstalledDbPath() : DbPath());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].second,
              R"({"pluginId":"","name":"b-first","arch":"","osType":"","version":"1.0",)"
              R"("publisher":"","url":"","md5":"","runPath":"","timeout":"30",)"
              R"("isPreInstalled":"","pluginType":"Persist","heartbeatInterval":0,)"
              R"("isRemoved":false,"addSysTag":false,"commanderInfo":{"pidFile":"",)"
              R"("endpointType":"","endpointFile":"","apiVersion":""}})");
    EXPECT_THAT(rows[1].second, HasSubstr(R"("pluginType":2,)"));
    EXPECT_EQ(ReadText(LegacyPath()), legacy);  // left in place
    EXPECT_FALSE(Exists(preInstalled ? DbPath() : PreInstalledDbPath()));
  }
}

TEST_F(InstalledPluginsTest, UnreadableLegacyListGivesAnEmptyDatabase) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> logged;
  };
  std::vector<Case> cases = {
      {"empty",
       "",
       {"empty content in existed installed_plugins JSON database file",
        "Failed to read obsolete installed_plugins JSON database file"}},
      {"not JSON",
       "{\"pluginList\": [",
       {"Failed to unmarshal JSON database file of install plugins",
        "content=", "Failed to read obsolete installed_plugins JSON database file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(DbPath());
    writer_->Clear();
    WriteText(LegacyPath(), c.content);
    auto db = loadInstalledPlugins(false);
    ASSERT_TRUE(db) << db.error().Message();
    auto all = db->FindAll();
    ASSERT_TRUE(all);
    EXPECT_THAT(all->keys, IsEmpty());
    for (const auto& text : c.logged) EXPECT_THAT(writer_->Text(), HasSubstr(text));
  }
}

TEST_F(InstalledPluginsTest, ExistingFileIsOpenedAsItIs) {
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("kept")));
  // A legacy list appearing later is never read again.
  WriteText(LegacyPath(), LegacyList(R"({"name": "legacy"})"));
  auto all = getAllInstalledPlugins();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "kept");

  // Opening fails for a reason other than a missing file: the error is returned.
  std::filesystem::remove(DbPath());
  std::filesystem::create_directory(DbPath());
  auto db = loadInstalledPlugins(false);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr(DbPath()));
}

TEST_F(InstalledPluginsTest, SequenceNumbersAreNeverGivenOutAgain) {
  for (int i = 1; i <= 3; ++i) {
    auto key = insertNewInstalledPlugin(Plugin("p" + std::to_string(i)));
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, i);
  }
  ASSERT_TRUE(deleteInstalledPluginByIndex(3));
  auto key = insertNewInstalledPlugin(Plugin("p4"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, 4);

  // Update stores under the given key, also where nothing was; the sequence is unchanged.
  ASSERT_TRUE(updateInstalledPlugin(9, Plugin("p9")));
  ASSERT_TRUE(updateInstalledPlugin(1, Plugin("p1", "2.0")));
  key = insertNewInstalledPlugin(Plugin("p5"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, 5);
  auto all = _findAllInstalledPlugins();
  ASSERT_TRUE(all);
  EXPECT_THAT(all->keys, ElementsAre(1, 2, 4, 5, 9));
  EXPECT_EQ(all->plugins[0].Version, "2.0");

  // Deleting a missing key, or from a database without the bucket, is no error.
  EXPECT_TRUE(deleteInstalledPluginByIndex(77));
  std::filesystem::remove(DbPath());
  EXPECT_TRUE(deleteInstalledPluginByIndex(1));
}

TEST_F(InstalledPluginsTest, KeysAreVisitedInByteOrder) {
  auto db = loadInstalledPlugins(false);
  ASSERT_TRUE(db);
  for (int i = 1; i <= 257; ++i) {
    auto key = db->Insert(Plugin("p" + std::to_string(i)));
    ASSERT_TRUE(key);
    ASSERT_EQ(*key, i);
  }
  auto all = db->FindAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->keys.size(), 257u);
  // Little-endian 256 is 00 01 ..., before 01 00 ...
  EXPECT_EQ(all->keys[0], 256);
  EXPECT_EQ(all->keys[1], 1);
  EXPECT_EQ(all->keys[2], 257);
  EXPECT_EQ(all->plugins[0].Name, "p256");
}

TEST_F(InstalledPluginsTest, QueriesByName) {
  PluginInfo removed = Plugin("dup", "1.0");
  removed.IsRemoved = true;
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("other")));
  ASSERT_TRUE(insertNewInstalledPlugin(removed));
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("dup", "2.0")));
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("Dup", "3.0")));

  auto many = getInstalledPluginsByName("dup");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0].Version, "1.0");
  EXPECT_EQ((*many)[1].Version, "2.0");

  // The first of the name in key order, also when it is marked removed.
  auto one = getInstalledPluginByName("dup");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->key, 2);
  ASSERT_TRUE(one->plugin);
  EXPECT_TRUE(one->plugin->IsRemoved);

  auto none = getInstalledPluginByName("nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->key, -1);
  EXPECT_FALSE(none->plugin);

  auto pre = getAllPreInstalledPlugins();
  ASSERT_TRUE(pre);
  EXPECT_THAT(*pre, IsEmpty());
}

TEST_F(InstalledPluginsTest, OneBadRecordFailsEveryReadThatReachesIt) {
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("good")));
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("later")));
  struct Case {
    const char* name;
    std::string value;
  };
  std::vector<Case> cases = {
      {"timeout as a number", R"({"name": "bad", "timeout": 30})"},
      {"not JSON", R"({"name": "bad")"},
      {"interval as text", R"({"name": "bad", "heartbeatInterval": "60"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutRaw(DbPath(), 2, c.value);
    auto all = getAllInstalledPlugins();
    EXPECT_FALSE(all);
    EXPECT_FALSE(getInstalledPluginsByName("good"));
    // A search that stops before the bad record succeeds; one that reaches it fails.
    auto first = getInstalledPluginByName("good");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->key, 1);
    auto reached = getInstalledPluginByName("later");
    ASSERT_FALSE(reached);
  }
}

TEST_F(InstalledPluginsTest, FailedWriteLeavesTheFileAsItWas) {
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("kept")));
  SetWriteFaultForTest(base::Error("disk full"));
  auto key = insertNewInstalledPlugin(Plugin("lost"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "disk full");
  EXPECT_FALSE(updateInstalledPlugin(1, Plugin("changed")));
  EXPECT_FALSE(deleteInstalledPluginByIndex(1));
  SetWriteFaultForTest(std::nullopt);

  auto all = _findAllInstalledPlugins();
  ASSERT_TRUE(all);
  EXPECT_THAT(all->keys, ElementsAre(1));
  EXPECT_EQ(all->plugins[0].Name, "kept");
  // The failed insert did not use up its number.
  key = insertNewInstalledPlugin(Plugin("next"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, 2);
}

TEST_F(InstalledPluginsTest, OpensWithinOneProcessFollowOneAnother) {
  auto first = loadInstalledPlugins(false);
  ASSERT_TRUE(first);
  std::atomic<bool> opened{false};
  std::thread second([&] {
    auto db = loadInstalledPlugins(false);
    opened = true;
    EXPECT_TRUE(db);
  });
  // The second open waits on the lock (the kernel lists it as blocked on the file).
  EXPECT_TRUE(WaitUntilBlockedOnFlock(std::to_string(::getpid())));
  EXPECT_FALSE(opened);
  EXPECT_TRUE(first->Close());
  second.join();
  EXPECT_TRUE(opened);
}

// --- several processes ---

class InstalledPluginsProcessTest : public InstalledPluginsTest {
 protected:
  testing_process::Outcome RunTool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_process::RunProgram(PLUGIN_DB_TOOL_PATH, argv,
                                       testing_process::CurrentEnvironmentWithout({}));
  }

  // Waits until the file holds a pid, and returns it.
  std::string WaitForPid(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string pid = ReadText(path);
      if (!pid.empty()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
  }
};

TEST_F(InstalledPluginsProcessTest, ProcessesMeetingAMissingDatabaseFillItOnce) {
  WriteText(LegacyPath(), LegacyList(R"({"name": "one"}, {"name": "two"})"));
  const std::string go = root_ + "/go";
  constexpr int kProcesses = 6;
  std::vector<testing_process::Outcome> outcomes(kProcesses);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProcesses; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = RunTool({"open", go}); });
  }
  WriteText(go, "");
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, 0) << o.err;
    // Both records, or (an open that took the lock between the creation and the filling)
    // none yet: never one of them twice.
    EXPECT_TRUE(o.out == "1\n2\n" || o.out.empty()) << o.out;
  }
  auto rows = RawRows(DbPath());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, 1);
  EXPECT_EQ(rows[1].first, 2);
}

TEST_F(InstalledPluginsProcessTest, ProcessesWriteInTurnUnderTheLock) {
  ASSERT_TRUE(insertNewInstalledPlugin(Plugin("first")));
  const std::string holdMark = root_ + "/hold.pid";
  const std::string insertMark = root_ + "/insert.pid";
  const std::string release = root_ + "/release";
  testing_process::Outcome holder, inserter;
  std::thread h([&] { holder = RunTool({"hold", holdMark, release, "held"}); });
  EXPECT_FALSE(WaitForPid(holdMark).empty());
  std::thread i([&] { inserter = RunTool({"insert", insertMark, "waited"}); });
  std::string pid = WaitForPid(insertMark);
  // The second process waits in the lock while the first holds the file open.
  EXPECT_TRUE(!pid.empty() && WaitUntilBlockedOnFlock(pid));
  WriteText(release, "");
  h.join();
  i.join();
  EXPECT_EQ(holder.status, 0) << holder.err;
  EXPECT_EQ(inserter.status, 0) << inserter.err;
  EXPECT_EQ(inserter.out, "3\n");

  auto all = _findAllInstalledPlugins();
  ASSERT_TRUE(all);
  EXPECT_THAT(all->keys, ElementsAre(1, 2, 3));
  EXPECT_EQ(all->plugins[1].Name, "held");
  EXPECT_EQ(all->plugins[2].Name, "waited");
}

}  // namespace
}  // namespace morvex::vyqpluginmanager
