#include "agent/checknet/checknet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/networkcategory/networkcategory.h"
#include "common/vyqpluginmanager/test_support.h"
#include "testing/pty/pty.h"

namespace morvex::checknet {
namespace {

using std::chrono::milliseconds;
using vyqpluginmanager::InstalledPlugins;
using vyqpluginmanager::PluginInfo;

class ChecknetTest : public vyqpluginmanager::testsupport::Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    ResetForTest();
    networkcategory::Set("");
  }
  void TearDown() override {
    ResetForTest();
    networkcategory::Set("");
    SetDeadlinesForTest(milliseconds(0), milliseconds(0));
    SetSerialDevicesForTest({});
    SetSteadyNowForTest(nullptr);
    Installation::TearDown();
  }

  void Record(const std::string& db, const std::string& version) {
    std::filesystem::create_directories(std::filesystem::path(db).parent_path());
    auto store = InstalledPlugins::OpenFile(db, root_ + "/no-legacy-list");
    ASSERT_TRUE(store) << store.error().Message();
    PluginInfo p =
        Plugin(std::string(kPluginName), version, vyqpluginmanager::kPluginTypeCommander);
    ASSERT_TRUE(store->Insert(p));
    ASSERT_TRUE(store->Close());
  }
  void Installed(const std::string& version) { Record(DbPath(), version); }
  void PreInstalled(const std::string& version) { Record(PreInstalledDbPath(), version); }
  std::string ExePath(const std::string& base, const std::string& version) const {
    return base + "/plugin/" + std::string(kPluginName) + "/" + version + "/" +
           std::string(kExecutableName);
  }
  // A diagnosis program with the given shell body.
  void Program(const std::string& path, const std::string& body) {
    WriteText(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // The executable that the only pre-installed record names.
  std::string PreInstalledProgram(const std::string& body) {
    PreInstalled("1.0");
    std::string path = ExePath(root_ + "/D", "1.0");
    Program(path, body);
    return path;
  }
  // Waits until a forced result is offered.
  std::optional<CheckReport> WaitReport() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = RecentReport()) return r;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::nullopt;
  }
  bool WaitLog(std::string_view line) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (writer_->Count(line) > 0) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
};

TEST_F(ChecknetTest, ExecutableChoice) {
  struct Case {
    std::optional<std::string> installed, preInstalled;
    std::string wantBase;  // "D", "P" or "" for none
    std::string wantVersion;
  };
  const std::vector<Case> cases = {
      {"1.0", "1.0", "D", "1.0"},  // equal: the pre-installed one
      {"2.0", "1.0", "P", "2.0"},  // newer installed
      {"0.9", "1.0", "D", "1.0"},  // older installed
      {"2.0", std::nullopt, "P", "2.0"}, {std::nullopt, "1.0", "D", "1.0"},
      {"..", "1.0", "D", "1.0"},  // an unusable version counts as not found
      {"a/b", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_ + "/plugin");
    std::filesystem::remove_all(root_ + "/D/plugin");
    ResetForTest();
    if (c.installed) Installed(*c.installed);
    if (c.preInstalled) PreInstalled(*c.preInstalled);
    for (const auto& v : {"0.9", "1.0", "2.0"}) {
      Program(ExePath(root_, v), "exit 0");
      Program(ExePath(root_ + "/D", v), "exit 0");
    }
    std::string want =
        c.wantBase.empty() ? "" : ExePath(c.wantBase == "D" ? root_ + "/D" : root_, c.wantVersion);
    EXPECT_EQ(getNetcheckPath(), want)
        << c.installed.value_or("-") << " " << c.preInstalled.value_or("-");
  }
}

TEST_F(ChecknetTest, NoPluginOrNoFile) {
  auto r = initNetcheckPath();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "query installed plugin failed:not found; query pre-installed plugin failed:not found");
  PreInstalled("1.0");
  r = initNetcheckPath();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "Netcheck executable not found at " + ExePath(root_ + "/D", "1.0"));
  EXPECT_EQ(getNetcheckPath(), "");
  // Found once the file is there: the search is repeated after a failure.
  Program(ExePath(root_ + "/D", "1.0"), "exit 0");
  EXPECT_EQ(getNetcheckPath(), ExePath(root_ + "/D", "1.0"));
}

TEST_F(ChecknetTest, CategoryDecidesWhetherTheProgramRuns) {
  PreInstalledProgram("exit 0");
  auto r = invokeNetcheck();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrNetworkCategoryNotDetected()));
  for (const char* found : {"classic", "hybrid"}) {
    networkcategory::Set(found);
    r = invokeNetcheck();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), std::string("Unsupported network category: ") + found);
  }
  networkCategoryCache().Set("vpc");  // declared by the server: wins over discovery
  r = invokeNetcheck();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ChecknetTest, EachForcedCheckIsHandedOutOnce) {
  const std::string marker = root_ + "/ran";
  PreInstalledProgram("echo \"$@\" >> " + marker + "\nexit 3");
  networkCategoryCache().Set("vpc");
  EXPECT_FALSE(RecentReport());
  RequestNetcheck("forceOnce");
  ASSERT_TRUE(WaitLog("Finished network diagnostic")) << writer_->Text();
  ASSERT_TRUE(WaitIdleForTest(std::chrono::seconds(30)));
  writer_->Clear();
  RequestNetcheck("forceOnce");
  ASSERT_TRUE(WaitLog("Finished network diagnostic")) << writer_->Text();
  ASSERT_TRUE(WaitIdleForTest(std::chrono::seconds(30)));
  auto first = RecentReport();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Result, 3);
  EXPECT_TRUE(RecentReport());
  EXPECT_FALSE(RecentReport());
  EXPECT_EQ(ReadText(marker), "stack-diagnostic --fast-fail\nstack-diagnostic --fast-fail\n");
  RequestNetcheck("always");
  EXPECT_EQ(writer_->Count("Invalid netcheck request type"), 1u);
}

TEST_F(ChecknetTest, KilledAtTheDeadlineGivesMinusOne) {
  PreInstalledProgram("exec sleep 30");
  networkCategoryCache().Set("vpc");
  SetDeadlinesForTest(milliseconds(200), milliseconds(200));
  auto r = invokeNetcheck();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.exitCode, -1);
}

TEST_F(ChecknetTest, CollectionArgumentsAndOneAtATime) {
  const std::string args = root_ + "/args";
  const std::string go = root_ + "/go";
  PreInstalledProgram("echo \"$@\" > " + args + ".tmp && mv " + args + ".tmp " + args +
                      "\nwhile [ ! -e " + go + " ]; do sleep 0.01; done\nexit 5");
  requester::SetRegionId("cn-test");
  InvokeResult first;
  std::thread t([&] { first = invokeCollection(log::GetLogger(), "t-1"); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Exists(args) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto second = invokeCollection(log::GetLogger(), "");
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(second.err->Is(ErrLastInvokeNotFinish()));
  WriteText(go, "");
  t.join();
  requester::SetRegionId("");
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.exitCode, 5);
  EXPECT_EQ(ReadText(args),
            "preset-collect --confName noNetwork --variables RegionId=cn-test --taskId t-1\n");
  std::filesystem::remove(go);
  // Without a task id no "--taskId"; the flag is free again.
  std::filesystem::remove(args);
  WriteText(go, "");
  auto third = invokeCollection(log::GetLogger(), "");
  EXPECT_FALSE(third.err);
  EXPECT_EQ(ReadText(args), "preset-collect --confName noNetwork --variables RegionId=\n");
}

TEST_F(ChecknetTest, SerialConsoleLineAtMostOnceAnHour) {
  testing_pty::PtyPair pty;
  SetSerialDevicesForTest({root_ + "/no-ttyS0", pty.SlavePath()});
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  SetSteadyNowForTest([&now] { return now; });
  const std::string line = " MorvexPellon: NetworkBlock: ping failed\n";
  ASSERT_TRUE(ReportNetworkBlockToSerialPort(base::Error("ping failed")));
  EXPECT_EQ(pty.Read(line.size()), line);
  now += std::chrono::seconds(3599);
  ASSERT_TRUE(ReportNetworkBlockToSerialPort(base::Error("ping failed")));
  EXPECT_EQ(pty.Read(1, 300), "");
  now += std::chrono::seconds(1);
  ASSERT_TRUE(ReportNetworkBlockToSerialPort(base::Error("ping failed")));
  EXPECT_EQ(pty.Read(line.size()), line);
  // A failed attempt also waits an hour.
  SetSerialDevicesForTest({root_ + "/no-ttyS0", root_ + "/no-hvc0"});
  now += std::chrono::seconds(3600);
  auto r = ReportNetworkBlockToSerialPort(base::Error("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Error opening serial port: ", 0), 0u);
  SetSerialDevicesForTest({root_ + "/no-ttyS0", pty.SlavePath()});
  now += std::chrono::seconds(10);
  EXPECT_TRUE(ReportNetworkBlockToSerialPort(base::Error("x")));
  EXPECT_EQ(pty.Read(1, 300), "");
}

}  // namespace
}  // namespace morvex::checknet
