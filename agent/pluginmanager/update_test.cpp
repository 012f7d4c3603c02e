#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/pluginmanager/checktimer.h"
#include "agent/pluginmanager/checktimer_test_support.h"

namespace morvex::pluginmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Eventually;
using testsupport::kMetricsPath;
using testsupport::kUpdatePath;
using vyqpluginmanager::kPluginTypeCommander;
using vyqpluginmanager::kPluginTypeOnce;
using vyqpluginmanager::kPluginTypePersist;

constexpr char kProgram[] = "vyq-plugin-manager";

class UpdateTest : public testsupport::CheckTimerTest {
 protected:
  // The keywords of the posted events with the id, in order.
  std::vector<nlohmann::json> EventKeywords(const std::string& eventId) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      auto e = nlohmann::json::parse(r.body, nullptr, false);
      if (!e.is_object() || e.value("eventId", "") != eventId) continue;
      out.push_back(nlohmann::json::parse(e.value("keywords", ""), nullptr, false));
    }
    return out;
  }
  bool WaitEvents(const std::string& eventId, size_t count) const {
    return Eventually([&] { return EventKeywords(eventId).size() >= count; });
  }
  void Reply(const std::string& body) {
    server_.SetReply("POST", kUpdatePath, server::Reply(200, body));
  }
};

TEST_F(UpdateTest, AsksOnlyAboutPersistentAndCommanderPlugins) {
  pluginUpdateCheck();
  EXPECT_TRUE(Logged("pluginUpdateCheck cancel: there is no plugins"));
  Install("once", "1.0", kPluginTypeOnce);
  pluginUpdateCheck();
  EXPECT_TRUE(Logged("pluginUpdateCheck cancel: there is no persist plugin"));
  EXPECT_THAT(server_.Requests(), IsEmpty());

  Install("p", "1.0");
  Install("gone", "1.0", kPluginTypePersist, "", 60, true);
  Install("c", "2.0", kPluginTypeCommander);
  Reply(R"({"plugin": []})");
  pluginUpdateCheck();
  auto asked = server_.RequestsTo(kUpdatePath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].body, R"({"os":"linux","arch":"x64","plugin":[{"name":"p","version":"1.0"},)"
                           R"({"name":"c","version":"2.0"}]})"
                           "\n");
  EXPECT_TRUE(Logged("pluginUpdateCheck done, updated [0] plugins"));
}

TEST_F(UpdateTest, HandlerFirstThenThePluginManager) {
  Install("c", "2.0", kPluginTypeCommander);
  Install("p", "1.0");
  Reply(R"({"nextInterval": 0, "plugin": [{"name": "c", "version": "2.1"},
                                            {"name": "p", "version": "1.1", "timeout": 7},
                                            {"name": "-p", "version": "1.1"}]})");
  const std::string output(5000, 'o');
  doubles_->Respond(kProgram, {"--exec", "-P", "p", "-n", "1.1", "-p", "--upgrade"},
                    "\xc3\xa9" + output, 4);
  std::mutex mu;
  std::vector<std::string> offered;
  SetUpdateHandler([&](const std::string& name, const std::string& version) {
    std::lock_guard lock(mu);
    offered.push_back(name + " " + version);
    return name == "c";
  });
  pluginUpdateCheck();

  EXPECT_THAT(offered, ElementsAre("c 2.1", "p 1.1", "-p 1.1"));
  EXPECT_THAT(Calls(), ElementsAre(std::string(kProgram) + " --exec -P p -n 1.1 -p --upgrade"));
  EXPECT_TRUE(Logged("commandArguments[--exec -P p -n 1.1 -p --upgrade] timeout[12]"));
  EXPECT_TRUE(Logged("pluginUpdateCheck done, updated [3] plugins"));
  EXPECT_TRUE(Logged("plugin[-p] version[1.1] cannot be passed on"));
  ASSERT_TRUE(WaitEvents("agent.plugin.update", 1));
  auto kw = EventKeywords("agent.plugin.update").at(0);
  EXPECT_EQ(kw["name"], "p");
  EXPECT_EQ(kw["version"], "1.1");
  EXPECT_EQ(kw["exitCode"], "4");
  EXPECT_EQ(kw["status"], "0");
  EXPECT_EQ(kw["errMsg"], "");
  // The first 1024 bytes, whole characters only.
  EXPECT_EQ(kw["output"], "\xc3\xa9" + output.substr(0, 1022));
}

TEST_F(UpdateTest, UpgradeTimeOutKillsItsGroup) {
  Install("p", "1.0");
  Reply(R"({"plugin": [{"name": "p", "version": "1.1"}]})");
  const std::string pids = root_ + "/pids";
  ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(
      doubles_->BinDir() + "/" + kProgram,
      "#!/bin/sh\nsleep 300 >/dev/null 2>&1 &\necho $! $$ > " + pids + "\nsleep 300\n"));
  pluginUpdateCheck();

  ASSERT_TRUE(WaitEvents("agent.plugin.update", 1));
  auto kw = EventKeywords("agent.plugin.update").at(0);
  EXPECT_EQ(kw["status"], "2");
  EXPECT_EQ(kw["errMsg"], "timeout");
  EXPECT_TRUE(Logged("timeout[5]"));
  std::ifstream in(pids);
  pid_t sleeper = 0, self = 0;
  in >> sleeper >> self;
  ASSERT_GT(self, 1);
  // Nothing of the double's group is left (ended ones may wait for their parent).
  EXPECT_TRUE(Eventually([&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == self && state != "Z") return false;
    }
    return true;
  }));
}

TEST_F(UpdateTest, PostRetriesAndBadReplies) {
  Install("p", "1.0");
  server_.SetReply("POST", kUpdatePath, server::Reply(502, ""));
  pluginUpdateCheck();
  EXPECT_EQ(server_.RequestsTo(kUpdatePath).size(), 3u);
  EXPECT_THAT(Sleeps(), ElementsAre(std::chrono::seconds(3), std::chrono::seconds(3)));
  EXPECT_TRUE(Logged("request updateCheck fail, need retry"));
  EXPECT_TRUE(Logged("pluginUpdateCheck fail: request updateCheck fail"));

  Reply(R"({"plugin": [{"name": "p", "version": 2}]})");
  pluginUpdateCheck();
  EXPECT_TRUE(Logged("pluginUpdateCheck fail: parse pluginUpdateInfo from resp fail"));
  EXPECT_THAT(Calls(), IsEmpty());
}

// The update timer's next wait: one interval after the check ends.
TEST_F(UpdateTest, NextIntervalThroughTheTimer) {
  // Only the pauses between posts move the clock: the other jobs never start.
  TestHooks hooks = TimerHooksMovingOn(std::chrono::seconds(3));
  ResetForTest(hooks);
  WriteText(root_ + "/D/config/PluginCheckInterval",
            "pluginHealthScanInterval=0,pluginHealthPullInterval=0,pluginListReportInterval=0");
  Install("p", "1.0");
  // Every third post succeeds: a check takes two pauses of 3 s on the fake clock.
  auto posts = std::make_shared<std::atomic<int>>(0);
  auto next = std::make_shared<std::atomic<int>>(3600);
  server_.SetHandler("POST", kUpdatePath, [posts, next](const server::RecordedRequest&) {
    if (posts->fetch_add(1) % 3 != 2) return server::Reply(503, "");
    return server::Reply(200, R"({"nextInterval": )" + std::to_string(next->load()) + "}");
  });
  auto settled = [&](size_t n) {
    return Settled("pluginUpdateCheck done", n, &TimersForTest::update);
  };

  InitPluginCheckTimer();
  ASSERT_TRUE(settled(1));  // at once, ending 6 s later
  EXPECT_EQ(pluginUpdateCheckInterval.load(), 3600);
  next->store(0);
  clock_->Advance(std::chrono::seconds(3599));
  ASSERT_TRUE(settled(1));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(settled(2));  // 3600 s after the first ended; this one ends 6 s later
  EXPECT_EQ(pluginUpdateCheckInterval.load(), 3600);
  clock_->Advance(std::chrono::seconds(3599));
  ASSERT_TRUE(settled(2));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(settled(3));
}

TEST_F(UpdateTest, LocalListReport) {
  pluginLocalListReport();
  EXPECT_TRUE(Logged("pluginLocalListReport: no plugin need to report"));

  Install("a", "1.0", kPluginTypeOnce);
  Install("gone", "3.0", kPluginTypeOnce, "", 0, true);
  Install("b", "2.0");
  pluginLocalListReport();
  ASSERT_TRUE(WaitEvents("agent.plugin.locallist", 1));
  auto kw = EventKeywords("agent.plugin.locallist").at(0);
  EXPECT_EQ(kw["pluginList"], R"({"arch":["x64","x64"],"name":["a","b"],"os":["linux","linux"],)"
                              R"("version":["1.0","2.0"]})");
  EXPECT_EQ(kw["localArch"], "x64");
  EXPECT_EQ(kw["localOsType"], "linux");
  EXPECT_THAT(server_.RequestsTo(testsupport::kReportPath), IsEmpty());
}

}  // namespace
}  // namespace morvex::pluginmanager
