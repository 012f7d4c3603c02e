#include "common/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/wraptask.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/http_util.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::metrics {
namespace {

using ::testing::ElementsAreArray;
using util::testsupport::FixedCAProvider;
using util::testsupport::FixedServerProvider;
using util::testsupport::MemoryWriter;

constexpr const char* kMetricsPath = "/tarsk/api/metrics";

// The management server and the metadata service of a fresh process, the server selected.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    ResetCommonInfoForTest();
    log::GetLogger().SetOutput(writer_);
    md_.ExportAddress();
    md_.SetBody("/latest/meta-data/instance-id", "i-metrics");
    requester::SetRootCAProviders(
        {std::make_shared<FixedCAProvider>("TestCA", server_.CA().CertPem())});
    requester::SetAPIServerProviders({std::make_shared<FixedServerProvider>(server_.HostPort())});
    server_.SetReply("POST", kMetricsPath, {200, "{}"});
  }
  void TearDown() override {
    ResetCommonInfoForTest();
    util::ResetInstanceFactsForTest();
    requester::ResetForTest();
  }

  server::FakeServer server_;
  metadata::FakeMetadataService md_;
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
};

TEST(MetricsEventTest, JsonByteForByte) {
  MetricsEvent event;
  event.EventId = "agent.task.failed";
  event.Category = "TASK";
  event.SubCategory = "";
  event.EventLevel = "ERROR";
  event.EventTime = 1700000000123;
  event.Common = R"({"arch":"386","instanceId":"i-1"})";
  event.KeyWords = R"({"errormsg":"line1\nline2","taskid":"t-1"})";
  EXPECT_EQ(event.ToJSON(), R"({"eventId":"agent.task.failed","category":"TASK","subCategory":"",)"
                            R"("eventLevel":"ERROR","eventTime":1700000000123,)"
                            R"("common":"{\"arch\":\"386\",\"instanceId\":\"i-1\"}",)"
                            R"("keywords":"{\"errormsg\":\"line1\\nline2\",\"taskid\":\"t-1\"}"})");

  MetricsEvent empty;
  EXPECT_EQ(empty.ToJSON(),
            R"({"eventId":"","category":"","subCategory":"","eventLevel":"","eventTime":0,)"
            R"("common":"","keywords":""})");
}

TEST(MetricsEventTest, Keywords) {
  struct Case {
    std::vector<std::string> keywords;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{"alone"}, ""},
      {{"type", "cold start"}, R"({"type":"cold start"})"},
      {{"b", "2", "a", "1", "B", "3"}, R"({"B":"3","a":"1","b":"2"})"},
      {{"k", "first", "k", "second"}, R"({"k":"second"})"},
      {{"k", "v", "dangling"}, R"({"k":"v"})"},
      {{"q", "say \"hi\"\t"}, R"({"q":"say \"hi\"\t"})"},
      // Bytes that are not UTF-8 (process output) do not break the event.
      {{"raw", std::string("ok\xff")}, "{\"raw\":\"ok\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(genKeyWordsStr(c.keywords), c.want);
  }
}

TEST_F(MetricsTest, ConstructorsAndCommonInfo) {
  std::vector<std::string> kw = {"k", "v"};
  struct Case {
    MetricsEvent event;
    const char* id;
    const char* category;
    const char* subCategory;
    const char* level;
    bool keywords;
  };
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<Case> cases = {
      {GetChannelFailEvent("gshell", kw), "agent.channel.failed", "CHANNEL", "gshell", "ERROR",
       true},
      {GetChannelSwitchEvent(kw), "agent.channel.switch", "CHANNEL", "", "INFO", true},
      {GetUpdateFailedEvent(kw), "agent.update.failed", "UPDATE", "", "ERROR", true},
      {GetTaskFailedEvent(kw), "agent.task.failed", "TASK", "", "ERROR", true},
      {GetTaskWarnEvent(kw), "agent.task.warn", "TASK", "", "WARN", true},
      {GetHybridRegisterEvent(), "agent.hybrid.register", "HYBRID", "register", "INFO", false},
      {GetHybridUnregisterEvent(), "agent.hybrid.unregister", "HYBRID", "unregister", "INFO",
       false},
      {GetSessionFailedEvent(kw), "agent.session.failed", "SESSION", "", "ERROR", true},
      {GetCpuOverloadEvent(kw), "agent.pref.cup.overload", "PERF", "cpu", "ERROR", true},
      {GetMemOverloadEvent(kw), "agent.pref.mem.overload", "PERF", "mem", "ERROR", true},
      {GetPerfSampleEvent(kw), "agent.pref.sample", "PERF", "", "INFO", true},
      {GetBaseStartupEvent(kw), "agent.startup", "STARTUP", "", "INFO", true},
      {GetBaseStoppedEvent(kw), "agent.stopped", "STOPPED", "", "INFO", true},
      {GetShutDownFailedEvent(kw), "agent.shutdown.failed", "SHUTDOWN", "", "ERROR", true},
      {GetKdumpServiceStatusEvent(kw), "agent.kdump", "KDUMP", "", "INFO", true},
      {GetPluginLocalListEvent(kw), "agent.plugin.locallist", "PLUGIN", "", "INFO", true},
      {GetPluginUpdateEvent(kw), "agent.plugin.update", "PLUGIN", "", "INFO", true},
      {GetLinuxGuestOSPanicEvent(kw), "Linux-GuestOS-Panic", "PANIC", "guestos", "INFO", true},
      {GetAgentLastPanicEvent(kw), "agent.last.panic", "PANIC", "", "INFO", true},
  };
  int64_t after = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The machine's description is gathered once, on the first event.
  EXPECT_EQ(md_.CountFor("/latest/meta-data/instance-id"), 1u);
  nlohmann::ordered_json common = nlohmann::ordered_json::parse(cases[0].event.Common);
  std::vector<std::string> keys;
  for (const auto& [key, value] : common.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAreArray({"arch", "instanceId", "osVersion", "virtualType",
                                      "distribution", "kernelVersion"}));
  EXPECT_EQ(common["instanceId"], "i-metrics");
  EXPECT_EQ(common["arch"], osutil::GetOsArch());
  EXPECT_EQ(common["kernelVersion"], osutil::GetKernelVersion());
  EXPECT_EQ(common["distribution"],
            osutil::PlatformName().value + " " + osutil::PlatformVersion().value);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.event.EventId, c.id);
    EXPECT_EQ(c.event.Category, c.category);
    EXPECT_EQ(c.event.SubCategory, c.subCategory);
    EXPECT_EQ(c.event.EventLevel, c.level);
    EXPECT_EQ(c.event.KeyWords, c.keywords ? R"({"k":"v"})" : "");
    EXPECT_EQ(c.event.Common, cases[0].event.Common);
    EXPECT_GE(c.event.EventTime, before);
    EXPECT_LE(c.event.EventTime, after);
  }
}

TEST_F(MetricsTest, ReportEventAndReportEventSyncPostTheEvent) {
  MetricsEvent sync = GetBaseStoppedEvent({"reason", "unknown"});
  sync.ReportEventSync();
  // Sent on the caller's thread: there when the call returns.
  auto requests = server_.RequestsTo(kMetricsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, sync.ToJSON());
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json; charset=utf-8");

  MetricsEvent background = GetBaseStartupEvent({"type", "cold start", "osName", "linux"});
  background.ReportEvent();
  ASSERT_TRUE(server_.WaitForRequests(2));
  requests = server_.RequestsTo(kMetricsPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, background.ToJSON());
  // The body holds the keywords as a JSON string.
  EXPECT_THAT(
      requests[1].body,
      ::testing::HasSubstr(R"("keywords":"{\"osName\":\"linux\",\"type\":\"cold start\"}")"));
}

struct ManualClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard lock(mu);
    return now;
  }
};

TEST_F(MetricsTest, RateLimit) {
  ManualClock clock;
  std::vector<std::string> sent;
  {
    Reporter reporter([](const std::string& url,
                         const std::string& body) { (void)util::HttpPost(url, body, ""); },
                      [&clock] { return clock.Now(); });
    std::string url = server_.URL(kMetricsPath);
    auto report = [&](const std::string& body) {
      bool queued = reporter.Report(url, body);
      if (queued) sent.push_back(body);
      return queued;
    };
    // A burst of 250: the first 100 pass, the 101st opens a window with 99 more, the last 50
    // are dropped.
    for (int i = 0; i < 250; ++i) {
      clock.Advance(std::chrono::milliseconds(1));
      EXPECT_EQ(report(std::to_string(i)), i < 200) << i;
    }
    // The window opened with the 101st event; exactly ten minutes later is not more than ten
    // minutes.
    clock.Advance(std::chrono::minutes(10) - std::chrono::milliseconds(149));
    EXPECT_FALSE(report("at ten minutes"));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(report("opens the next window"));
    for (int i = 0; i < 99; ++i) EXPECT_TRUE(report("next window " + std::to_string(i)));
    EXPECT_FALSE(report("over the next window"));
  }
  // The reporter sent everything it queued, one at a time and in order, before it ended.
  std::vector<std::string> received;
  for (const auto& r : server_.RequestsTo(kMetricsPath)) received.push_back(r.body);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(received.size(), 300u);
}

// No thread for the sender: events wait in the queue, and the first report after threads
// come back starts it; nothing queued is lost, nothing is sent out of order.
TEST_F(MetricsTest, EventsWaitForASenderThatCouldNotStart) {
  std::mutex mu;
  std::vector<std::string> sent;
  {
    base::FailTaskStartsForTest(true);
    Reporter reporter([&](const std::string&, const std::string& body) {
      std::lock_guard lock(mu);
      sent.push_back(body);
    });
    EXPECT_TRUE(reporter.Report("u", "1"));
    EXPECT_TRUE(reporter.Report("u", "2"));
    base::FailTaskStartsForTest(false);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_TRUE(reporter.Report("u", "3"));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace morvex::metrics
