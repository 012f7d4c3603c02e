#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/apiserver/signing_fixture.h"
#include "common/apiserver/test_fixture.h"
#include "common/networkcategory/networkcategory.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::apiserver {
namespace {

using ::testing::ElementsAre;
using testutil::InstallTree;

template <typename List>
std::vector<std::string> Names(const List& list) {
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p->Name());
  return names;
}

// The text after prefix on each log line that has it, in order.
std::vector<std::string> Subjects(const testutil::MemoryWriter& writer, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : writer.Matching({prefix})) {
    auto start = line.find(prefix) + prefix.size();
    out.push_back(line.substr(start, line.find('"', start) - start));
  }
  return out;
}

// Every test starts as a new process: fresh providers installed, nothing configured, and a
// metadata service that knows nothing.
class DefaultProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    md_.ExportAddress();
    env_.Unset(kServerHostEnv);
    env_.Unset(kCertPathEnv);
    Install();
  }
  void TearDown() override {
    requester::ResetForTest();
    ResetDefaultProvidersForTest();
    networkcategory::Set("");
  }
  void Install() {
    requester::ResetForTest();
    ResetDefaultProvidersForTest();
    InstallDefaultProviders([] { return false; });
  }
  void Register() {
    auto h = tree_.P() / "hybrid";
    InstallTree::Write(h / "instance-id", "mi-1");
    InstallTree::Write(h / "machine-id", "001_00112233445566778899aabbccddeeff");
    InstallTree::Write(h / "region-id", "cn-hyb");
    InstallTree::Write(h / "pri-key", testutil::kFixturePrivateKey);
    InstallTree::Write(h / "network-mode", "vpc");
  }

  InstallTree tree_;
  metadata::FakeMetadataService md_;
  testutil::EnvGuard env_;
  testutil::CapturedLog log_;
};

TEST_F(DefaultProvidersTest, TheListsAndTheirSharedProviders) {
  auto set = DefaultProviders();
  EXPECT_EQ(set, DefaultProviders()) << "one set per process";
  EXPECT_THAT(Names(set->defaultAPIServerProviders),
              ElementsAre("EnvironmentVariableProvider", "<UnknownExternalExecutableProvider>",
                          "HybridModeProvider", "MetaserverProvider", "GeneralProvider"));
  EXPECT_THAT(Names(set->defaultRootCAProviders),
              ElementsAre("EnvironmentVariableProvider", "<UnknownExternalExecutableProvider>",
                          "CachedCAFileProvider", "InherentCAFileProvider", "MetaserverProvider"));
  EXPECT_THAT(Names(set->fallbackRegionIdProviders),
              ElementsAre("<UnknownExternalExecutableProvider>", "HybridModeProvider",
                          "MetaserverProvider", "RegionIdFileProvider"));
  // One environment provider in lists 1 and 2, one external provider in all three.
  EXPECT_EQ(dynamic_cast<EnvironmentVariableProvider*>(set->defaultAPIServerProviders[0].get()),
            dynamic_cast<EnvironmentVariableProvider*>(set->defaultRootCAProviders[0].get()));
  auto* external = set->external.get();
  EXPECT_EQ(dynamic_cast<ExternalExecutableProvider*>(set->defaultAPIServerProviders[1].get()),
            external);
  EXPECT_EQ(dynamic_cast<ExternalExecutableProvider*>(set->defaultRootCAProviders[1].get()),
            external);
  EXPECT_EQ(dynamic_cast<ExternalExecutableProvider*>(set->fallbackRegionIdProviders[0].get()),
            external);
}

TEST_F(DefaultProvidersTest, WithNothingConfiguredEveryProviderIsAskedInOrder) {
  auto domain = requester::GetServerDomain(log_.logger);
  ASSERT_FALSE(domain);
  EXPECT_TRUE(domain.error().Is(requester::ErrNotProvided()));
  EXPECT_THAT(Subjects(*log_.writer, "Failed to get API server domain from "),
              ElementsAre("EnvironmentVariableProvider", "<NoExternalExecutableProvider>",
                          "HybridModeProvider", "MetaserverProvider", "GeneralProvider"));

  EXPECT_EQ(requester::GetRootCAs(log_.logger), nullptr);
  EXPECT_THAT(Subjects(*log_.writer, "Failed to get preferred Root CA certificate from "),
              ElementsAre("EnvironmentVariableProvider", "<NoExternalExecutableProvider>",
                          "CachedCAFileProvider", "InherentCAFileProvider", "MetaserverProvider"));

  auto region = requester::GetRegionId(log_.logger);
  ASSERT_FALSE(region);
  EXPECT_THAT(Subjects(*log_.writer, "Failed to get region ID from "),
              ElementsAre("<NoExternalExecutableProvider>", "HybridModeProvider",
                          "MetaserverProvider", "RegionIdFileProvider"));

  // The cached region id file is the last resort.
  InstallTree::Write(tree_.P() / "region-id", "cn-cached\n");
  EXPECT_EQ(requester::GetRegionId(log_.logger).value_or("?"), "cn-cached");
}

TEST_F(DefaultProvidersTest, EarlierProvidersWinOverLaterOnes) {
  md_.SetBody(std::string(kMetaServerURLPath), "https://meta.example.test");
  md_.SetBody(std::string(kMetaInstanceIdPath), "i-cloud-1");
  md_.SetBody(std::string(kMetaRegionIdPath), "cn-meta");
  Register();
  env_.Set(kServerHostEnv, "env.example.test");
  struct Step {
    std::function<void()> remove;  // takes the winner of the step before away
    std::string wantDomain;
    std::string wantHeader;  // a header the selected provider's headers carry
    std::string wantRegion;
  };
  std::vector<Step> steps = {
      {[] {}, "env.example.test", "x-vyq-signature", "cn-hyb"},
      {[&] { env_.Unset(kServerHostEnv); }, "cn-hyb.axt.morvex-inner.com", "x-vyq-signature",
       "cn-hyb"},
      {[&] { std::filesystem::remove(tree_.P() / "hybrid" / "instance-id"); }, "meta.example.test",
       "X-Client-Instance-ID", "cn-meta"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.wantDomain);
    step.remove();
    Install();
    EXPECT_EQ(requester::GetServerDomain(log_.logger).value_or("?"), step.wantDomain);
    auto headers = requester::GetExtraHTTPHeaders(log_.logger);
    EXPECT_FALSE(headers.err);
    EXPECT_EQ(headers.headers.count(step.wantHeader), 1u);
    EXPECT_EQ(requester::GetRegionId(log_.logger).value_or("?"), step.wantRegion);
  }
}

TEST_F(DefaultProvidersTest, TheProviderProgramAnswersAllFourQuestions) {
  auto runs = tree_.P() / "runs";
  InstallTree::Write(tree_.D() / "config" / "apiserver-provider",
                     "#!/bin/sh\necho run >> " + runs.string() +
                         "\necho '{\"schemaVersion\":\"1.0\",\"result\":{\"serverDomain\":"
                         "\"ext.example.test\",\"regionId\":\"cn-ext\",\"caCertificate\":\"\","
                         "\"extraHTTPHeaders\":{\"X-Ext\":\"1\"}}}'\n"
                         "echo '{\"schemaVersion\":\"1.0\"}' >&2\n",
                     0755);
  md_.SetBody(std::string(kMetaRegionIdPath), "cn-meta");
  EXPECT_EQ(requester::GetServerDomain(log_.logger).value_or("?"), "ext.example.test");
  EXPECT_EQ(requester::GetExtraHTTPHeaders(log_.logger).headers,
            (requester::HttpHeaders{{"X-Ext", "1"}}));
  EXPECT_EQ(requester::GetRegionId(log_.logger).value_or("?"), "cn-ext");
  EXPECT_EQ(InstallTree::Read(runs), "run\n") << "one run for the domain, headers and region";
  requester::GetRootCAs(log_.logger);
  EXPECT_EQ(InstallTree::Read(runs), "run\nrun\n") << "certificates are always asked afresh";
}

}  // namespace
}  // namespace morvex::apiserver
