#include "agent/checkkdump/checkkdump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/clock.h"
#include "common/metrics/metrics.h"
#include "common/requester/requester.h"
#include "common/util/core/util.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/osutil/osutil.h"
#include "testing/doubles/doubles.h"
#include "testing/initdoubles/initdoubles.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::checkkdump {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kMetricsPath[] = "/tarsk/api/metrics";

// A release tree for the platform name, the tool doubles first on PATH and the fake
// management server for the events.
class CheckKdumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("checkkdump_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    osutil::SetRootForTest(root_.string());
    metadata_.ExportAddress();
    metadata_.SetBody("/latest/meta-data/instance-id", "i-kdump");
    util::testsupport::UseTestServer(server_.HostPort(), server_.CA().CertPem());
    metrics::ResetCommonInfoForTest();
    server_.SetReply("POST", kMetricsPath, server::Reply(200));
    auto init = initdoubles::InitDoubles::Create({"systemctl", "chkconfig"});
    ASSERT_TRUE(init) << init.error().Message();
    init_ = std::move(*init);
    auto tools = doubles::ToolDoubles::Create();
    ASSERT_TRUE(tools) << tools.error().Message();
    tools_ = std::move(*tools);
    util::SetIsSystemdLinuxFunc([this] { return systemd_; });
  }
  void TearDown() override {
    internal::SetTimerManagerForTest(nullptr);
    timers_.reset();
    util::SetIsSystemdLinuxFunc(nullptr);
    osutil::SetRootForTest("");
    tools_.reset();
    init_.reset();
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    fs::remove_all(root_);
  }

  void OsRelease(const std::string& name, const std::string& version) {
    std::ofstream(root_ / "etc" / "os-release")
        << "NAME=\"" << name << "\"\nVERSION_ID=\"" << version << "\"\n";
  }

  // The "status" keyword of every kdump event so far.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& r : server_.RequestsTo(kMetricsPath)) {
      auto e = nlohmann::json::parse(r.body, nullptr, false);
      if (!e.is_object() || e.value("eventId", "") != "agent.kdump") continue;
      EXPECT_EQ(e.value("category", ""), "KDUMP");
      EXPECT_EQ(e.value("eventLevel", ""), "INFO");
      auto k = nlohmann::json::parse(e.value("keywords", ""), nullptr, false);
      out.push_back(k.is_object() ? k.value("status", "?") : "?");
    }
    return out;
  }

  // Starts the timer on a fake clock.
  void StartTimer() {
    timers_ = std::make_unique<timermanager::TimerManager>(clock_);
    internal::SetTimerManagerForTest(timers_.get());
    ASSERT_TRUE(CheckKdumpTimer());
  }

  fs::path root_;
  metadata::FakeMetadataService metadata_;
  server::FakeServer server_;
  std::unique_ptr<initdoubles::InitDoubles> init_;
  std::unique_ptr<doubles::ToolDoubles> tools_;
  bool systemd_ = true;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(1'700'000'000)));
  std::unique_ptr<timermanager::TimerManager> timers_;
};

TEST_F(CheckKdumpTest, ServiceNameFollowsTheRawPlatformNameAndTheMajorRelease) {
  struct Case {
    std::string name, release, lsbRelease;
    std::string distribution, service;
  } cases[] = {
      {"Ubuntu", "22.04", "22.04", "ubuntu", "kdump-tools"},
      {"Debian GNU/Linux", "12", "12", "debian", "kdump-tools"},
      {"SUSE Linux Enterprise Server", "11.4", "11.4", "suse", "boot.kdump"},
      {"SUSE Linux Enterprise Server", "12.5", "12.5", "suse", "kdump"},
      {"SLES", "11.4", "11.4", "", "kdump"},  // not "SUSE Linux" as written
      {"CentOS Linux", "7", "7.9.2009", "", "kdump"},
      {"Ubuntu Debian mix", "1", "1", "debian", "kdump-tools"},  // table order
  };
  for (const Case& c : cases) {
    OsRelease(c.name, c.release);
    tools_->SetLsbRelease(c.name, c.lsbRelease);
    StartTimer();
    internal::Decision d = internal::GetDecisionForTest();
    EXPECT_EQ(d.distribution, c.distribution) << c.name;
    EXPECT_EQ(d.kdumpServiceName, c.service) << c.name;
    EXPECT_EQ(d.majorVer, c.lsbRelease.substr(0, c.lsbRelease.find('.'))) << c.name;
    EXPECT_FALSE(d.serviceType);
    internal::SetTimerManagerForTest(nullptr);
    timers_.reset();
  }
}

TEST_F(CheckKdumpTest, SystemdAnswersAndTheDailyTimer) {
  OsRelease("CentOS Linux", "7");
  tools_->SetLsbRelease("CentOS", "7.9");
  init_->Respond("systemctl", {"is-enabled", "kdump"}, "enabled\n");
  StartTimer();
  // The first event goes out at once, the next one 24 hours later.
  ASSERT_TRUE(server_.WaitForRequests(1)) << server_.Requests().size();
  EXPECT_EQ(Statuses(), std::vector<std::string>{"ON"});
  ASSERT_TRUE(clock_->WaitForSleepers());
  init_->Respond("systemctl", {"is-enabled", "kdump"}, "static\n");
  clock_->Advance(24h - 1s);
  ASSERT_TRUE(clock_->WaitForSleepers());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Statuses().size(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(server_.WaitForRequests(2));
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"ON", "OFF"}));

  // Other answers: an unknown unit, and a systemctl that cannot be started.
  init_->Respond("systemctl", {"is-enabled", "kdump"},
                 "Failed to get unit file state for kdump.service: No such file or directory\n", 1);
  Status s = serviceStatus();
  EXPECT_EQ(s.value, "OFF");
  EXPECT_FALSE(s.err);
  init_->Respond("systemctl", {"is-enabled", "kdump"}, "enabled\n");
  EXPECT_EQ(serviceStatus().value, "ON");
  EXPECT_NE(init_->Calls().back().find("systemctl is-enabled kdump"), std::string::npos);
}

TEST_F(CheckKdumpTest, ChkconfigFormWithoutSystemd) {
  systemd_ = false;
  OsRelease("CentOS Linux", "6");
  tools_->SetLsbRelease("CentOS", "6.10");
  StartTimer();
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(Statuses(), std::vector<std::string>{"OFF"});  // the double lists nothing
  EXPECT_TRUE(internal::GetDecisionForTest().serviceType);
  init_->Respond("chkconfig", {"--list", "kdump"},
                 "kdump          \t0:off\t1:off\t2:off\t3:on\t4:off\t5:off\t6:off\n");
  EXPECT_EQ(serviceStatus().value, "ON");
  init_->Respond("chkconfig", {"--list", "kdump"}, "kdump 0:off 1:off\n");
  EXPECT_EQ(serviceStatus().value, "OFF");
  EXPECT_EQ(init_->Calls().back(), "chkconfig --list kdump");
}

TEST_F(CheckKdumpTest, ACommandOverTenSecondsIsOffWithTheError) {
  OsRelease("CentOS Linux", "7");
  tools_->SetLsbRelease("CentOS", "7.9");
  StartTimer();
  ASSERT_TRUE(server_.WaitForRequests(1));
  ASSERT_TRUE(initdoubles::InitDoubles::WriteScript(init_->BinDir() + "/systemctl",
                                                    "#!/bin/sh\nexec sleep 15\n"));
  const auto start = std::chrono::steady_clock::now();
  Status s = serviceStatus();
  EXPECT_EQ(s.value, "OFF");
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->Message(), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 14s);
}

}  // namespace
}  // namespace morvex::checkkdump
