// Test support of package update: a temporary install tree P/2.2.3.704 in which the agent
// runs, with an updater program, the fake management server for the update check, metrics
// and client reports, the fake metadata service, the process log in memory and a clock of
// the test's own, advanced by every wait. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/update/update.h"
#include "common/clientreport/clientreport.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::update::testsupport {

namespace fs = std::filesystem;

inline constexpr const char* kMetricsPath = "/tarsk/api/metrics";

// The keywords of one update-failed event.
struct Event {
  std::string errmsg, extrainfo, updateReason;
};

// One client report: its type and its info object.
struct Report {
  std::string type;
  nlohmann::json info;
};

template <typename F>
bool WaitFor(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("agent_update_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(Own());
    fs::create_directories(Tmp());
    ::setenv("TMPDIR", Tmp().c_str(), 1);
    pathutil::SetExecutablePathForTest((Own() / "morvex-service").string());
    WriteUpdator(0755);
    util::testsupport::UseTestServer(server_.HostPort(), server_.CA().CertPem());
    log::GetLogger().SetOutput(log_);
    md_.ExportAddress();
    flagging::InitConfig(log::GetLogger());
    clientreport::SetSleepForTest([](std::chrono::seconds) {});
    server_.SetReply("POST", kMetricsPath, server::Reply(200, "{}"));
    server_.SetReply("POST", std::string(clientreport::kPath), server::Reply(200, "ok"));
    SetHooksForTest(TestHooks());
  }
  void TearDown() override {
    ResetCheckTimerForTest();
    SetHooksForTest({});
    osutil::SetUnameForTest(nullptr);
    pathutil::SetExecutablePathForTest("");
    clientreport::SetSleepForTest(nullptr);
    ::unsetenv("TMPDIR");
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    fs::remove_all(root_);
  }

  // The test's clock, and waits that move it on at once (onWait_ sees each first).
  Hooks TestHooks() {
    Hooks h;
    h.now = [this] { return Now(); };
    h.wait = [this](std::chrono::seconds d) {
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
      }
      if (onWait_) onWait_(d);
      now_ += std::chrono::nanoseconds(d).count();
      return true;
    };
    return h;
  }
  base::SteadyTime Now() const { return base::SteadyTime(std::chrono::nanoseconds(now_.load())); }
  std::vector<std::chrono::seconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  fs::path P() const { return root_; }
  fs::path Own() const { return root_ / "2.2.3.704"; }
  fs::path Tmp() const { return root_ / "tmp"; }
  fs::path UpdatorPath() const { return Own() / "morvex_pellon_update"; }
  void WriteUpdator(mode_t mode, const std::string& body = "#!/bin/sh\nexit 0\n") {
    std::ofstream(UpdatorPath()) << body;
    fs::permissions(UpdatorPath(), static_cast<fs::perms>(mode));
  }
  void SetUpdateSwitch(bool on) {
    ASSERT_TRUE(flagging::UpdateConfigRuntime(log::GetLogger(),
                                              {"updator.update", on ? "enabled" : "disabled"}));
  }

  // Every update-failed event sent so far: a marker event is sent last and waited for, so
  // each event of a routine that has returned is there. Clears the server's requests.
  std::vector<Event> Events() {
    metrics::GetUpdateFailedEvent({"errmsg", "marker"}).ReportEvent();
    std::vector<Event> events;
    EXPECT_TRUE(WaitFor([&] {
      events.clear();
      bool marker = false;
      for (const auto& r : server_.RequestsTo(kMetricsPath)) {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body["keywords"].is_string()) continue;
        auto kw = nlohmann::json::parse(body["keywords"].get<std::string>(), nullptr, false);
        if (!kw.is_object()) continue;
        Event e{kw.value("errmsg", ""), kw.value("extrainfo", ""), kw.value("updateReason", "")};
        if (e.errmsg == "marker") {
          marker = true;
        } else {
          events.push_back(e);
        }
      }
      return marker;
    }));
    server_.ClearRequests();
    return events;
  }

  // The client reports sent so far (they are sent before the routine returns).
  std::vector<Report> Reports() {
    std::vector<Report> reports;
    for (const auto& r : server_.RequestsTo(clientreport::kPath)) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) continue;
      Report report{body.value("type", ""), nlohmann::json()};
      if (body["info"].is_string()) {
        report.info = nlohmann::json::parse(body["info"].get<std::string>(), nullptr, false);
      }
      reports.push_back(report);
    }
    return reports;
  }
  std::vector<std::string> ReportTypes() {
    std::vector<std::string> types;
    for (const auto& r : Reports()) types.push_back(r.type);
    return types;
  }

  fs::path root_;
  metadata::FakeMetadataService md_;
  server::FakeServer server_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::atomic<int64_t> now_{int64_t{1000} * 1000000000};
  std::mutex mu_;
  std::vector<std::chrono::seconds> waits_;
  std::function<void(std::chrono::seconds)> onWait_;
};

}  // namespace morvex::update::testsupport
