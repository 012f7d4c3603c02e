// The fixture of the plug-in check jobs' tests: a temporary installation with its plug-in
// database and the fake management server, a recording double of the plug-in manager
// program first on PATH, and the module's seams on a fake clock (every pause is recorded
// and moves that clock instead of waiting).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/pluginmanager/checktimer.h"
#include "base/clock.h"
#include "common/metrics/metrics.h"
#include "common/vyqpluginmanager/test_support.h"
#include "testing/initdoubles/initdoubles.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::pluginmanager::testsupport {

using namespace std::chrono_literals;

inline constexpr char kReportPath[] = "/tarsk/api/v1/plugin/report_status";
inline constexpr char kUpdatePath[] = "/tarsk/api/v2/plugin/update_check";
inline constexpr char kMetricsPath[] = "/tarsk/api/metrics";
inline constexpr int64_t kStart = 1'700'000'000;

// Polls until pred holds; false after 20 s.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class CheckTimerTest : public vyqpluginmanager::testsupport::ServerInstallation {
 protected:
  void SetUp() override {
    ServerInstallation::SetUp();
    metadata_.ExportAddress();
    metadata_.SetBody("/latest/meta-data/instance-id", "i-plugins");
    metrics::ResetCommonInfoForTest();
    auto doubles = initdoubles::InitDoubles::Create({std::string(kPluginManagerProgram)});
    ASSERT_TRUE(doubles) << doubles.error().Message();
    doubles_ = std::move(*doubles);
    server_.SetReply("POST", kReportPath, server::Reply(200, R"({"code": 200})"));
    server_.SetReply("POST", kMetricsPath, server::Reply(200));
    ResetForTest(Hooks());
  }
  void TearDown() override {
    ResetForTest();
    timers_.reset();
    doubles_.reset();
    ServerInstallation::TearDown();
  }

  TestHooks Hooks() {
    TestHooks h;
    h.clock = clock_;
    h.sleep = [this](base::Duration d) {
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
      }
      clock_->Advance(d);
    };
    h.random = [](int64_t bound) { return bound; };
    return h;
  }

  // Hooks whose timer manager runs on the fake clock (deleted after the module forgot it).
  TestHooks TimerHooks() {
    timers_ = std::make_unique<timermanager::TimerManager>(clock_);
    TestHooks h = Hooks();
    h.timers = timers_.get();
    return h;
  }

  // Hooks on a fake-clock timer manager whose pauses of `moving` alone move the clock (the
  // first delays then do not).
  TestHooks TimerHooksMovingOn(base::Duration moving) {
    TestHooks h = TimerHooks();
    h.sleep = [this, moving](base::Duration d) {
      if (d == moving) clock_->Advance(d);
    };
    return h;
  }
  // Everything due has been handled, the job has logged `done` n times, its timer is idle
  // and has taken the job's refresh.
  bool Settled(std::string_view done, size_t n,
               std::shared_ptr<timermanager::Timer> TimersForTest::*timer) {
    return clock_->WaitForSleepers() && Eventually([&] {
             return writer_->Count(done) == n && !(GetTimersForTest().*timer)->IsRunning();
           }) &&
           clock_->WaitForSleepers();
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->SystemNow().time_since_epoch())
        .count();
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Records a plug-in in the database.
  void Install(const std::string& name, const std::string& version,
               std::string_view type = vyqpluginmanager::kPluginTypePersist,
               const std::string& timeout = "", int heartbeatInterval = 60, bool removed = false) {
    vyqpluginmanager::PluginInfo p = Plugin(name, version, type);
    p.Timeout = timeout;
    p.HeartbeatInterval = heartbeatInterval;
    p.IsRemoved = removed;
    p.OSType = "Linux";
    p.Arch = "X64";
    ASSERT_TRUE(vyqpluginmanager::insertNewInstalledPlugin(p));
  }
  std::string HeartbeatPath(const std::string& name, const std::string& version) const {
    return PluginDir() + "/" + name + "/" + version + "/heartbeat";
  }
  void WriteHeartbeat(const std::string& name, const std::string& version, int64_t secondsAgo) {
    WriteText(HeartbeatPath(name, version), " " + std::to_string(Now() - secondsAgo) + "\n");
  }

  // What the status double prints.
  void StatusList(const std::string& json, int status = 0) {
    doubles_->Respond(std::string(kPluginManagerProgram), {"--status"}, json, status);
  }

  // The status reports the server received, each as "name status version" lines.
  std::vector<std::vector<std::string>> Reports() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_.RequestsTo(kReportPath)) {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      std::vector<std::string> lines;
      if (j.is_object() && j["plugin"].is_array()) {
        for (const auto& s : j["plugin"]) {
          lines.push_back(s.value("name", "") + " " + s.value("status", "") + " " +
                          s.value("version", ""));
        }
      }
      out.push_back(lines);
    }
    return out;
  }
  std::vector<std::string> Calls() const { return doubles_->Calls(); }
  bool Logged(std::string_view piece) const {
    return writer_->Text().find(piece) != std::string::npos;
  }
  std::string LogText() const { return writer_->Text(); }

  metadata::FakeMetadataService metadata_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(kStart)));
  std::unique_ptr<initdoubles::InitDoubles> doubles_;
  std::unique_ptr<timermanager::TimerManager> timers_;
  std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

}  // namespace morvex::pluginmanager::testsupport
