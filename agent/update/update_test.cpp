#include "agent/update/update.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/update/test_support.h"
#include "common/clientreport/clientreport.h"
#include "common/flagging/flagging.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/pathutil/pathutil.h"
#include "common/requester/requester.h"
#include "common/update/test_support.h"
#include "common/util/core/util.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/osutil/osutil.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"
#include "testing/zip/zip_builder.h"

namespace morvex::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPackagePath = "/pkg/2.2.3.705_linux.zip";

std::string ElfX64() { return testsupport::ElfHeader(ELFCLASS64, ELFOSABI_SYSV, EM_X86_64); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using testsupport::UseMachine;
using testsupport::WaitFor;

class UpdateRoutineTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    Hooks h = TestHooks();
    h.now = [this] {
      flagSeen_.push_back(cpuIntensiveActionRunning().IsSet());
      return Now();
    };
    h.checkLocalDirectory = [this](const std::string& v) -> base::Result<std::string> {
      if (onCheckLocal_) onCheckLocal_();
      return base::Fail(base::Error("version " + v + " not found"));
    };
    h.executeUpdateScript = [this](const std::string& script) -> base::Result<void> {
      EXPECT_FALSE(cpuIntensiveActionRunning().IsSet());
      handedOver_.push_back(script);
      return {};
    };
    SetHooksForTest(h);
  }

  // The reply of a check that offers version 2.2.3.705.
  std::string CheckReply(const std::string& md5, const std::string& url, int need = 1) {
    return fmt::format(R"({{"flag":0,"instanceId":"i-1","need_update":{},"next_interval":1800,)"
                       R"("update_info":{{"file_name":"f.zip","md5":"{}","url":"{}"}}}})",
                       need, md5, url);
  }

  std::vector<bool> flagSeen_;
  std::vector<std::string> handedOver_;
  std::function<void()> onCheckLocal_;
};

TEST_F(UpdateRoutineTest, Cases) {
  const std::string script = "#!/bin/sh\nexit 0\n";
  const std::string zip = testing_zip::MakeZip({{"2.2.3.705/", "", 040755},
                                                {"2.2.3.705/morvex-service", ElfX64(), 0100755},
                                                {"2.2.3.705/update_install", script, 0100755}});
  const std::string refused = testing_zip::MakeZip(
      {{"2.2.3.705/update_install", script, 0100755}, {"../outside", "x", 0100644}});
  const std::string md5 = util::ComputeStrMd5(zip);
  const std::string url = server_.URL(kPackagePath);
  const std::string good = CheckReply(md5, url);
  server::Reply stalled(200, zip);
  stalled.trickleInterval = 200ms;
  stalled.trickleBytes = 16;

  enum class Updator { kOk, kMissing, kNotExecutable };
  struct Case {
    std::string name;
    std::string check;  // the check's reply body
    int checkStatus = 200;
    server::Reply package = server::Reply(200, "");
    base::Duration used = 0s;  // time used before the routine starts
    std::string machine = "x86_64";
    Updator updator = Updator::kOk;
    bool updateOff = false;
    std::string wantErr = "";  // the routine's error, "" for success
    std::string wantErrmsg = "";
    std::string wantExtra = "";  // a part of extrainfo
    std::vector<std::string> wantReports = {};
    size_t wantChecks = 1;
    size_t wantDownloads = 1;
    bool wantHandOver = false;
    bool wantVersionDir = false;
    bool wantPreparationTimeout = false;
  };
  const std::string timeoutText = ErrPreparationTimeout().Message();
  std::vector<Case> cases = {
      {.name = "installs",
       .check = good,
       .package = server::Reply(200, zip),
       .wantHandOver = true,
       .wantVersionDir = true},
      {.name = "md5 in other case",
       .check = CheckReply(Upper(md5), url),
       .package = server::Reply(200, zip),
       .wantHandOver = true,
       .wantVersionDir = true},
      {.name = "nothing to do", .check = CheckReply(md5, url, 0), .wantDownloads = 0},
      {.name = "not json",
       .check = "<html>",
       .wantErr = "invalid json",
       .wantErrmsg = "FetchUpdateInfo err: invalid json",
       .wantExtra = "preparationTimeout=1m0s",
       .wantChecks = 3,
       .wantDownloads = 0},
      {.name = "server error",
       .check = "{}",
       .checkStatus = 500,
       .wantErr = "500",
       .wantErrmsg = "FetchUpdateInfo err: ",
       .wantChecks = 3,
       .wantDownloads = 0},
      {.name = "bad url",
       .check = CheckReply(md5, server_.URL("/pkg/2.2.3.705.zip")),
       .wantErr = "invalid url:",
       .wantErrmsg = "ExtractVersionStringFromURL error: invalid url:",
       .wantExtra = "packageURL=",
       .wantDownloads = 0},
      {.name = "md5 not hex",
       .check = CheckReply("../../etc/x", url),
       .wantErr = "invalid md5",
       .wantErrmsg = "DownloadPackage error: invalid md5",
       .wantReports = {"AgentUpdateFailure:DownloadPackageFailed"},
       .wantDownloads = 0},
      {.name = "package missing",
       .check = good,
       .package = server::Reply(404, "no"),
       .used = 10s,
       .wantErr = "404",
       .wantErrmsg = "DownloadPackage error: ",
       .wantExtra = "&downloadtimeout=25s",
       .wantReports = {"AgentUpdateFailure:DownloadPackageFailed"}},
      {.name = "head held",
       .check = good,
       .package = server::Reply(200, zip, {}, 3000ms),
       .used = 54s,
       .wantErr = timeoutText,
       .wantErrmsg = "DownloadPackage error: ",
       .wantExtra = "&downloadtimeout=1s",
       .wantReports = {"AgentUpdateFailure:DownloadPackageFailed:NetworkTimeout"},
       .wantPreparationTimeout = true},
      {.name = "body stalled",
       .check = good,
       .package = stalled,
       .used = 54s,
       .wantErr = "",  // set below: the read error
       .wantErrmsg = "DownloadPackage error: ",
       .wantReports = {"AgentUpdateFailure:DownloadPackageFailed:NetworkTimeout"}},
      {.name = "md5 wrong",
       .check = CheckReply(util::ComputeStrMd5("other"), url),
       .package = server::Reply(200, zip),
       .wantErr = "Inconsistent MD5 checksum",
       .wantErrmsg = "CompareFileMD5 error: Inconsistent MD5 checksum",
       .wantExtra = "&md5InUpdateInfo=",
       .wantReports = {"AgentUpdateFailure:CheckMD5Failed"}},
      {.name = "refused entry",
       .check = CheckReply(util::ComputeStrMd5(refused), url),
       .package = server::Reply(200, refused),
       .wantErr = "..",
       .wantErrmsg = "ExtractPackage error: ",
       .wantExtra = "destinationDir=",
       .wantReports = {"AgentUpdateFailure:ExtractPackageFailed"},
       .wantVersionDir = true},
      {.name = "amd64 on i686",
       .check = good,
       .package = server::Reply(200, zip),
       .machine = "i686",
       .wantErr = "Unsupported architecture identifier of ELF executable: EM_X86_64",
       .wantErrmsg = "GetAgentPathByVersion error: Unsupported architecture",
       .wantExtra = "&executablePath=",
       .wantReports = {"AgentUpdateFailure:ValidateExecutableFailed"},
       .wantVersionDir = true},
      {.name = "updator missing",
       .check = good,
       .updator = Updator::kMissing,
       .wantErr = "Updator is required but not found: ",
       .wantErrmsg = "Updator is required but not found: ",
       .wantExtra = "updatorPath=",
       .wantChecks = 0,
       .wantDownloads = 0},
      {.name = "updator not executable",
       .check = good,
       .updator = Updator::kNotExecutable,
       .wantErr = "Updator is not executable: ",
       .wantErrmsg = "Updator is not executable: ",
       .wantChecks = 0,
       .wantDownloads = 0},
      {.name = "update off", .check = good, .updateOff = true, .wantChecks = 0, .wantDownloads = 0},
      {.name = "no time for the download",
       .check = good,
       .used = 58s,
       .wantErr = timeoutText,
       .wantErrmsg = "downloadTimeout < 0 error: " + timeoutText,
       .wantExtra = "preparationTimeout=1m0s",
       .wantDownloads = 0,
       .wantPreparationTimeout = true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    flagSeen_.clear();
    handedOver_.clear();
    waits_.clear();
    fs::remove_all(root_ / "2.2.3.705");
    UseMachine(c.machine);
    if (c.updator == Updator::kMissing) fs::remove(Own() / "morvex_pellon_update");
    if (c.updator == Updator::kNotExecutable) WriteUpdator(0644);
    ASSERT_TRUE(flagging::UpdateConfigRuntime(
        log::GetLogger(), {"updator.update", c.updateOff ? "disabled" : "enabled"}));
    server_.SetReply("POST", std::string(kUpdateCheckPath), server::Reply(c.checkStatus, c.check));
    server_.SetReply("GET", kPackagePath, c.package);

    auto start = base::SteadyTime(std::chrono::nanoseconds(now_.load())) - c.used;
    auto r = safeUpdate(start, 60s, 30s, "Periodic");

    if (c.name == "body stalled") {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().Is(ErrPreparationTimeout())) << r.error().Message();
    } else if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.wantErr), std::string::npos) << r.error().Message();
      EXPECT_EQ(r.error().Is(ErrPreparationTimeout()), c.wantPreparationTimeout);
    }
    EXPECT_EQ(isUpdating().Load(), kNotUpdating);
    EXPECT_FALSE(cpuIntensiveActionRunning().IsSet());

    EXPECT_EQ(server_.RequestsTo(kUpdateCheckPath).size(), c.wantChecks);
    EXPECT_EQ(server_.RequestsTo(kPackagePath).size(), c.wantDownloads);
    EXPECT_EQ(ReportTypes(), c.wantReports);
    auto events = Events();
    if (c.wantErrmsg.empty()) {
      EXPECT_TRUE(events.empty()) << events[0].errmsg;
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].errmsg.starts_with(c.wantErrmsg)) << events[0].errmsg;
      EXPECT_NE(events[0].extrainfo.find(c.wantExtra), std::string::npos) << events[0].extrainfo;
      EXPECT_EQ(events[0].updateReason, "Periodic");
    }
    EXPECT_EQ(handedOver_.size(), c.wantHandOver ? 1u : 0u);
    if (c.wantHandOver) {
      EXPECT_EQ(handedOver_[0], (root_ / "2.2.3.705" / "update_install").string());
      EXPECT_NE(std::find(flagSeen_.begin(), flagSeen_.end(), true), flagSeen_.end());
    }
    EXPECT_EQ(fs::exists(root_ / "2.2.3.705"), c.wantVersionDir);
    EXPECT_TRUE(fs::is_empty(Tmp())) << "the run's package directory is left";
    EXPECT_FALSE(fs::exists(root_ / "outside"));
    EXPECT_EQ(waits_.size(), c.wantChecks == 3 ? 2u : 0u);
    if (c.name == "nothing to do") {
      EXPECT_EQ(log_->Count("Check local directory failed"), 0u) << log_->Text();
    }
    if (c.updator != Updator::kOk) WriteUpdator(0755);
  }
  ASSERT_TRUE(flagging::UpdateConfigRuntime(log::GetLogger(), {"updator.update", "enabled"}));
}

TEST_F(UpdateRoutineTest, SecondRoutineIsRefusedWhileOneRuns) {
  const std::string zip = testing_zip::MakeZip(
      {{"2.2.3.705/morvex-service", ElfX64(), 0100755}, {"2.2.3.705/update_install", "", 0100755}});
  server_.SetReply(
      "POST", std::string(kUpdateCheckPath),
      server::Reply(200, CheckReply(util::ComputeStrMd5(zip), server_.URL(kPackagePath))));
  server_.SetReply("GET", kPackagePath, server::Reply(200, zip));
  UseMachine("x86_64");
  std::optional<base::Result<void>> second;
  onCheckLocal_ = [&] {
    EXPECT_EQ(isUpdating().Load(), "Boot");
    second = SafeUpdate(60s, 30s, "Periodic");
    EXPECT_EQ(isUpdating().Load(), "Boot");
  };
  auto first = SafeBootstrapUpdate(40s, 30s);
  EXPECT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().Message(), "Another update routine is running");
  EXPECT_EQ(handedOver_.size(), 1u);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].errmsg, "Another update routine is running");
  EXPECT_EQ(events[0].extrainfo, "another updateReason is Boot");
  EXPECT_EQ(events[0].updateReason, "Periodic");
  EXPECT_EQ(isUpdating().Load(), kNotUpdating);

  ASSERT_TRUE(
      flagging::UpdateConfigRuntime(log::GetLogger(), {"updator.bootstrapUpdate", "disabled"}));
  EXPECT_TRUE(SafeBootstrapUpdate(40s, 30s));
  EXPECT_EQ(log_->Count("Bootstrap updating has been disabled due to configuration"), 1u);
  EXPECT_TRUE(server_.RequestsTo(kUpdateCheckPath).empty());
  ASSERT_TRUE(
      flagging::UpdateConfigRuntime(log::GetLogger(), {"updator.bootstrapUpdate", "enabled"}));
}

TEST(DurationTextTest, Units) {
  const std::pair<base::Duration, std::string> cases[] = {
      {40s, "40s"},     {60s, "1m0s"}, {25s, "25s"},      {1500ms, "1.5s"},
      {250ms, "250ms"}, {0s, "0s"},    {3723s, "1h2m3s"}, {-2s, "-2s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DurationText(d), want);
}

TEST(PreparationTimedOutTest, ZeroOrNegativeNeverTimesOut) {
  auto longAgo = base::SystemClock()->SteadyNow() - std::chrono::hours(1);
  EXPECT_FALSE(preparationTimedOut(longAgo, 0s));
  EXPECT_FALSE(preparationTimedOut(longAgo, -1s));
  EXPECT_TRUE(preparationTimedOut(longAgo, 40s));
  EXPECT_FALSE(preparationTimedOut(base::SystemClock()->SteadyNow(), std::chrono::hours(1)));
}

}  // namespace
}  // namespace morvex::update
