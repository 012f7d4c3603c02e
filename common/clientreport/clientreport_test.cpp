#include "common/clientreport/clientreport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/executil.h"
#include "common/log/log.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/server/fake_server.h"

namespace morvex::clientreport {
namespace {

using util::testsupport::UseTestServer;

class ClientReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestServer(server_.HostPort(), server_.CA().CertPem());
    log::GetLogger().SetOutput(log_);
    SetSleepForTest([this](std::chrono::seconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d.count());
    });
  }
  void TearDown() override {
    SetSleepForTest(nullptr);
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
  }
  std::vector<long> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  std::vector<server::RecordedRequest> Reports() const { return server_.RequestsTo(kPath); }

  server::FakeServer server_;
  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::mutex mu_;
  std::vector<long> sleeps_;
};

TEST_F(ClientReportTest, FailingServerIsTriedFourTimesWithGrowingPauses) {
  server_.SetReply("POST", std::string(kPath), server::Reply(500, "down"));
  auto r = SendReport({"high_cpu", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(Reports().size(), 4u);
  EXPECT_EQ(Sleeps(), (std::vector<long>{1, 2, 4}));
  EXPECT_EQ(log_->Count("Network is unavailable for client report request"), 1u) << log_->Text();
  EXPECT_NE(log_->Text().find("requestPayload"), std::string::npos);
}

TEST_F(ClientReportTest, StatusUpTo400IsDeliveredAtOnce) {
  server_.SetReply("POST", std::string(kPath), server::Reply(400, "taken"));
  auto r = SendReport({"init_cgroup", "a<b"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "taken");
  EXPECT_TRUE(Sleeps().empty());
  auto reqs = Reports();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"type":"init_cgroup","info":"a\u003cb"})");
  EXPECT_EQ(reqs[0].HeaderValue("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(ClientReportTest, UpdateFailureTypeAndInfo) {
  server_.SetReply("POST", std::string(kPath), server::Reply(200, "ok"));
  UpdateFailure f;
  f.FailureContext["zeta"] = jsonutil::Value::Number("1");
  f.FailureContext["alpha"] = jsonutil::Value::String("x&y");
  f.ErrorMessage = "md5 <mismatch>";
  ASSERT_TRUE(ReportUpdateFailure("CheckMD5Failed", f));
  auto reqs = Reports();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = jsonutil::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->members.size(), 2u);
  EXPECT_EQ(body->members[0].second.text, "AgentUpdateFailure:CheckMD5Failed");
  EXPECT_EQ(body->members[1].second.text,
            R"({"updateInfo":null,"failureContext":{"alpha":"x\u0026y","zeta":1},)"
            R"("errorMessage":"md5 \u003cmismatch\u003e"})");
}

TEST_F(ClientReportTest, IgnoredPanicIsReportedAndReturns) {
  server_.SetReply("POST", std::string(kPath), server::Reply(200, "ok"));
  LogAndReportIgnorePanic("boom", "frame 1\nframe 2");
  auto reqs = Reports();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = jsonutil::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->members[0].second.text, "AgentPanic");
  EXPECT_EQ(body->members[1].second.text,
            R"({"panic":"boom","stacktrace":"frame 1\nframe 2","ignore":true})");
  EXPECT_EQ(log_->Count("panic ignored: boom"), 1u) << log_->Text();
}

TEST_F(ClientReportTest, IgnoredPanicWithoutServerStillLogs) {
  server_.SetReply("POST", std::string(kPath), server::Reply(503));
  LogAndReportIgnorePanic("boom", "s");
  EXPECT_EQ(log_->Count("Failed to send panic report"), 1u) << log_->Text();
  EXPECT_EQ(log_->Count("panic ignored: boom"), 1u);
}

// The body of the crashing child below: reports to the server named in the environment.
TEST(ClientReportCrashChild, Crash) {
  const char* host = std::getenv("MORVEX_TEST_REPORT_SERVER");
  const char* ca = std::getenv("MORVEX_TEST_REPORT_CA");
  if (host == nullptr || ca == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  std::ifstream in(ca);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UseTestServer(host, pem);
  struct ToStderr final : log::Writer {
    base::Result<void> Write(std::string_view line) override {
      std::fwrite(line.data(), 1, line.size(), stderr);
      return {};
    }
  };
  log::GetLogger().SetOutput(std::make_shared<ToStderr>());
  LogAndReportPanic("boom", "frame 1");
  std::_Exit(3);  // not reached: the fatal line ends the process with status 1
}

TEST_F(ClientReportTest, CrashHandlerReportsThenExitsWithStatusOne) {
  server_.SetReply("POST", std::string(kPath), server::Reply(200, "ok"));
  const std::string caFile = ::testing::TempDir() + "clientreport_ca.pem";
  std::ofstream(caFile) << server_.CA().CertPem();
  auto cmd = executil::Command("/proc/self/exe", {"--gtest_filter=ClientReportCrashChild.Crash"});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("MORVEX_TEST_REPORT_SERVER=" + server_.HostPort());
  env.push_back("MORVEX_TEST_REPORT_CA=" + caFile);
  cmd.Env = env;
  std::string out;
  cmd.Stdout = &out;
  cmd.Stderr = &out;
  auto r = cmd.Run();
  std::filesystem::remove(caFile);
  ASSERT_FALSE(r);
  auto* exit = r.error().As<executil::ExitError>();
  ASSERT_NE(exit, nullptr) << r.error().Message();
  EXPECT_EQ(exit->exitCode, 1) << out;
  EXPECT_NE(out.find("panic: boom"), std::string::npos) << out;
  auto reqs = Reports();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = jsonutil::Parse(reqs[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->members[1].second.text,
            R"({"panic":"boom","stacktrace":"frame 1","ignore":false})");
}

}  // namespace
}  // namespace morvex::clientreport
