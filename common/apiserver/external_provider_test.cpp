#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apiserver/providers.h"
#include "common/apiserver/test_fixture.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::InstallTree;

const char* kGoodStdout = R"({"schemaVersion":"1.0","result":{
  "caCertificate":"-----BEGIN CERTIFICATE-----\nPEMBODY\n-----END CERTIFICATE-----\n",
  "serverDomain":"server.example.test","regionId":"cn-ext-1",
  "extraHTTPHeaders":{"X-Token":"secret-token-value","X-Other":"2"}}})";
const char* kNoErrors = R"({"schemaVersion":"1.0","error":[]})";

// The provider program prints the files "out" and "err" of a data directory and exits
// with the status in "status"; every run adds a line to "runs".
class ExternalProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tree_.P() / "data";
    std::filesystem::create_directories(data_);
    SetOutput(kGoodStdout, kNoErrors);
  }
  std::string Install(const std::filesystem::path& dir, unsigned mode = 0755) {
    auto path = dir / "apiserver-provider";
    std::string d = data_.string();
    InstallTree::Write(path,
                       "#!/bin/sh\necho run >> " + d + "/runs\ncat " + d + "/out\ncat " + d +
                           "/err >&2\nexit $(cat " + d + "/status)\n",
                       mode);
    return path.string();
  }
  std::string InstallInVersionConfig(unsigned mode = 0755) {
    return Install(tree_.D() / "config", mode);
  }
  void SetOutput(const std::string& out, const std::string& err, int status = 0) {
    InstallTree::Write(data_ / "out", out);
    InstallTree::Write(data_ / "err", err);
    InstallTree::Write(data_ / "status", std::to_string(status));
  }
  int Runs() const {
    std::string text = InstallTree::Read(data_ / "runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  static void ExpectNotProvided(ExternalExecutableProvider& p, const log::FieldLogger& logger) {
    auto domain = p.ServerDomain(logger);
    ASSERT_FALSE(domain);
    EXPECT_TRUE(domain.error().Is(requester::ErrNotProvided())) << domain.error().Message();
    auto region = p.RegionId(logger);
    ASSERT_FALSE(region);
    EXPECT_TRUE(region.error().Is(requester::ErrNotProvided()));
    auto headers = p.ExtraHTTPHeaders(logger);
    ASSERT_TRUE(headers.err);
    EXPECT_TRUE(headers.err->Is(requester::ErrNotProvided()));
    auto ca = p.CACertificate(logger, false);
    ASSERT_FALSE(ca);
    EXPECT_TRUE(ca.error().Is(requester::ErrNotProvided()));
  }

  InstallTree tree_;
  std::filesystem::path data_;
  testutil::CapturedLog log_;
};

TEST_F(ExternalProviderTest, OneRunAnswersEveryQuestionAndOnlyARefreshRunsItAgain) {
  std::string path = InstallInVersionConfig();
  ExternalExecutableProvider p;
  EXPECT_EQ(p.Name(), "<UnknownExternalExecutableProvider>");
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "server.example.test");
  EXPECT_EQ(p.Name(), path);
  EXPECT_EQ(p.RegionId(log_.logger).value_or("?"), "cn-ext-1");
  auto headers = p.ExtraHTTPHeaders(log_.logger);
  EXPECT_FALSE(headers.err);
  requester::HttpHeaders want{{"X-Token", "secret-token-value"}, {"X-Other", "2"}};
  EXPECT_EQ(headers.headers, want);
  EXPECT_EQ(p.CACertificate(log_.logger, false).value_or("?"),
            "-----BEGIN CERTIFICATE-----\nPEMBODY\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(Runs(), 1);

  SetOutput(R"({"schemaVersion":"1.0","result":{"serverDomain":"second.example.test"}})",
            kNoErrors);
  EXPECT_EQ(p.CACertificate(log_.logger, true).value_or("?"), "");
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "second.example.test");
  EXPECT_EQ(p.RegionId(log_.logger).value_or("?"), "") << "a key left out is an empty answer";
  EXPECT_EQ(Runs(), 2);

  // Neither the headers' values nor the certificates reach the log.
  std::string text = log_.writer->Text();
  EXPECT_THAT(text, HasSubstr("Provisioned API server information with external provider"));
  EXPECT_THAT(text, HasSubstr("refresh=true"));
  EXPECT_THAT(text, Not(HasSubstr("secret-token-value")));
  EXPECT_THAT(text, Not(HasSubstr("PEMBODY")));
}

TEST_F(ExternalProviderTest, ErrorEntriesFailTheirQuestionOnly) {
  InstallInVersionConfig();
  SetOutput(kGoodStdout, R"({"schemaVersion":"1.0","error":[
      {"code":"GetCACertificateError","message":"first"},
      {"code":"GetCACertificateError","message":"no CA here"},
      {"code":"SomethingElse","message":"ignored"}]})");
  ExternalExecutableProvider p;
  auto ca = p.CACertificate(log_.logger, false);
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().Message(), "no CA here");
  EXPECT_FALSE(ca.error().Is(requester::ErrNotProvided()));
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "server.example.test");
  EXPECT_EQ(p.RegionId(log_.logger).value_or("?"), "cn-ext-1");

  // A later accepted run that reports nothing for the question answers it again.
  SetOutput(kGoodStdout, kNoErrors);
  EXPECT_TRUE(p.CACertificate(log_.logger, true));
}

TEST_F(ExternalProviderTest, FailedOrRejectedRunsProvideNothingUntilTheNextRefresh) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    int status;
    std::string wantLog;
  };
  std::vector<Case> cases = {
      {"exit status", kGoodStdout, kNoErrors, 1, "Failed to run external API server provider"},
      {"garbage", "\x01\x02 not json", kNoErrors, 0, "Mal-formatted stdout from external provider"},
      {"wrong type", R"({"schemaVersion":"1.0","result":{"serverDomain":1}})", kNoErrors, 0,
       "Mal-formatted stdout from external provider"},
      {"stdout schema", R"({"schemaVersion":"2.0","result":{}})", kNoErrors, 0,
       "Failed to parse provider stdout of schema version 2.0"},
      {"stderr schema", kGoodStdout, R"({"schemaVersion":"1.1"})", 0,
       "Failed to parse provider stderr of schema version 1.1"},
      {"nothing on stderr", kGoodStdout, "", 0, "Mal-formatted stderr from external provider"},
  };
  InstallInVersionConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(data_ / "runs");
    SetOutput(c.out, c.err, c.status);
    ExternalExecutableProvider p;
    ExpectNotProvided(p, log_.logger);
    EXPECT_EQ(Runs(), 1);
    EXPECT_FALSE(log_.writer->Matching({"level=error", c.wantLog}).empty());
    ExpectNotProvided(p, log_.logger);
    EXPECT_EQ(Runs(), 1) << "not run again for these questions";
    SetOutput(kGoodStdout, kNoErrors);
    EXPECT_TRUE(p.CACertificate(log_.logger, true));
    EXPECT_EQ(Runs(), 2);
    EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "server.example.test");
  }
  // A failed run keeps what an earlier run gave.
  ExternalExecutableProvider p;
  ASSERT_TRUE(p.ServerDomain(log_.logger));
  SetOutput("garbage", kNoErrors);
  EXPECT_TRUE(p.CACertificate(log_.logger, true));
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), "server.example.test");
}

TEST_F(ExternalProviderTest, OnlyAPlainHostAndPortIsAcceptedAsTheServerDomain) {
  struct Case {
    std::string domain;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"server.example.test", true},
      {"server-1.example.test:8443", true},
      {"10.0.0.1:443", true},
      {"", true},  // left out: an empty answer
      {"/../../evil?q=", false},
      {"evil.test/path", false},
      {"user@evil.test", false},
      {"evil.test:", false},
      {"evil.test:0", false},
      {"evil.test:65536", false},
      {"evil.test:80a", false},
      {":443", false},
      {"evil.test#frag", false},
      {"evil test", false},
      {std::string(1000, 'a') + "/", false},
  };
  InstallInVersionConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain.substr(0, 40));
    SetOutput(R"({"schemaVersion":"1.0","result":{"serverDomain":")" + c.domain +
                  R"(","regionId":"cn-ext-1"}})",
              kNoErrors);
    ExternalExecutableProvider p;
    auto domain = p.ServerDomain(log_.logger);
    if (c.ok) {
      EXPECT_EQ(domain.value_or("?"), c.domain);
      continue;
    }
    ASSERT_FALSE(domain);
    EXPECT_FALSE(domain.error().Is(requester::ErrNotProvided()));
    EXPECT_THAT(domain.error().Message(), HasSubstr("invalid server domain"));
    EXPECT_LT(domain.error().Message().size(), 300u) << "the value is cut short";
    EXPECT_EQ(p.RegionId(log_.logger).value_or("?"), "cn-ext-1") << "other answers stand";
  }
}

TEST_F(ExternalProviderTest, AHangingProgramIsStoppedAtItsTimeLimit) {
  std::string d = data_.string();
  InstallTree::Write(tree_.D() / "config" / "apiserver-provider",
                     "#!/bin/sh\necho run >> " + d + "/runs\nsleep 1000\n", 0755);
  ExternalExecutableProvider p({std::chrono::milliseconds(300), 1 << 20});
  ExpectNotProvided(p, log_.logger);
  EXPECT_THAT(log_.writer->Text(), HasSubstr("did not finish within 0.3 s"));
  EXPECT_EQ(Runs(), 1);
}

TEST_F(ExternalProviderTest, TheSearchLooksInTheSharedDirectoryOnlyTheFirstTime) {
  ExternalExecutableProvider none;
  ExpectNotProvided(none, log_.logger);
  EXPECT_EQ(none.Name(), "<NoExternalExecutableProvider>");
  // Found in the shared directory now, but no longer looked for there.
  Install(tree_.P() / "config");
  EXPECT_FALSE(none.CACertificate(log_.logger, true));
  EXPECT_EQ(Runs(), 0);
  EXPECT_EQ(none.Name(), "<NoExternalExecutableProvider>");
  // A program in the version's directory is found on the next refresh.
  std::string path = InstallInVersionConfig();
  EXPECT_TRUE(none.CACertificate(log_.logger, true));
  EXPECT_EQ(none.Name(), path);

  // A new provider finds the shared one when the version has none.
  std::filesystem::remove(path);
  ExternalExecutableProvider shared;
  EXPECT_EQ(shared.ServerDomain(log_.logger).value_or("?"), "server.example.test");
  EXPECT_EQ(shared.Name(), (tree_.P() / "config" / "apiserver-provider").string());
}

TEST_F(ExternalProviderTest, AProgramOthersCouldChangeCountsAsNoProgram) {
  std::string refused = InstallInVersionConfig(0775);
  ExternalExecutableProvider p;
  ExpectNotProvided(p, log_.logger);
  EXPECT_EQ(p.Name(), "<NoExternalExecutableProvider>");
  EXPECT_EQ(Runs(), 0);
  EXPECT_FALSE(
      log_.writer->Matching({"level=error", "Refused external API server provider", refused})
          .empty());

  // Refused in the version's directory, the shared one is taken.
  std::string shared = Install(tree_.P() / "config");
  ExternalExecutableProvider q;
  EXPECT_EQ(q.ServerDomain(log_.logger).value_or("?"), "server.example.test");
  EXPECT_EQ(q.Name(), shared);

  // A program found earlier that others can change by now is not run again.
  ::chmod(shared.c_str(), 0777);
  EXPECT_FALSE(q.CACertificate(log_.logger, true));
  EXPECT_EQ(q.Name(), "<NoExternalExecutableProvider>");
  EXPECT_EQ(Runs(), 1);
}

}  // namespace
}  // namespace morvex::apiserver
