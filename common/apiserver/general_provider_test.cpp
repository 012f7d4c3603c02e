#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/settings.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/apiserver/test_fixture.h"
#include "common/networkcategory/networkcategory.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using testutil::InstallTree;

class PemCA final : public requester::CACertificateProvider {
 public:
  explicit PemCA(std::string pem) : pem_(std::move(pem)) {}
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override { return pem_; }
  std::string Name() override { return "TestCA"; }

 private:
  std::string pem_;
};

class NamedHeaders final : public requester::ExtraHTTPHeadersProvider {
 public:
  explicit NamedHeaders(std::string from) : from_(std::move(from)) {}
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger&) override {
    return {{{"From", from_}}, std::nullopt};
  }

 private:
  std::string from_;
};

// Region ids form "<region>.localhost:<port>" with the fake server; which of those domains
// pass connection detection, and what the region probe of each answers, is scripted by host.
class GeneralProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    requester::SetRootCAProviders({std::make_shared<PemCA>(server_.CA().CertPem())});
    SetCheckQzuRegionFunc({});
    networkcategory::Set("");
    md_.ExportAddress();
    suffix_ = ".localhost:" + std::to_string(server_.Port());
    env_.Set("MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX", suffix_);
    env_.Set("MORVEX_PELLON_WELL_KNOWN_REGION_IDS", "cn-preset-a, cn-preset-b,,");
    server_.SetHandler("GET", "/tarsk/api/connection_detect", [this](const auto& r) {
      std::lock_guard lock(mu_);
      return server::Reply(200, answering_.count(r.HeaderValue("Host")) ? "ok" : "no");
    });
    server_.SetHandler("GET", "/tarsk/api/classic/region-id", [this](const auto& r) {
      std::lock_guard lock(mu_);
      auto it = probes_.find(r.HeaderValue("Host"));
      if (it == probes_.end()) return server::Reply(404, "");
      return server::Reply(200, it->second);
    });
  }
  void TearDown() override {
    SetCheckQzuRegionFunc({});
    requester::ResetForTest();
    networkcategory::Set("");
  }

  std::string Domain(const std::string& region) const { return region + suffix_; }
  void Answering(const std::string& region) {
    std::lock_guard lock(mu_);
    answering_.insert(Domain(region));
  }
  void Probe(const std::string& region, const std::string& reply) {
    std::lock_guard lock(mu_);
    probes_[Domain(region)] = reply;
  }
  // The background caching of a found region id has finished.
  void WaitForCachedRegion(const std::string& region) {
    ASSERT_TRUE(testutil::WaitFor([&] {
      return !log_.writer->Matching({"Saved detected region ID into cache file"}).empty();
    }));
    EXPECT_EQ(InstallTree::Read(tree_.P() / "region-id"), region);
    EXPECT_EQ(requester::PeekRegionId(), region);
  }
  std::vector<std::string> DetectedHosts() const {
    std::vector<std::string> hosts;
    for (const auto& r : server_.RequestsTo("/tarsk/api/connection_detect"))
      hosts.push_back(r.HeaderValue("Host"));
    return hosts;
  }
  GeneralProvider Make(TryPresetFunc tryPreset = {}) {
    return GeneralProvider(metaserver_, std::make_shared<RegionIdFileProvider>(),
                           std::make_shared<NamedHeaders>("general"),
                           std::make_shared<NamedHeaders>("qzu"), std::move(tryPreset));
  }

  server::FakeServer server_{
      {},
      {"cn-file.localhost", "cn-meta.localhost", "cn-preset-a.localhost", "cn-preset-b.localhost",
       "cn-found.localhost", "cn-file-qzu.localhost"}};
  metadata::FakeMetadataService md_;
  InstallTree tree_;
  testutil::EnvGuard env_;
  testutil::CapturedLog log_;
  std::string suffix_;
  std::mutex mu_;
  std::set<std::string> answering_;
  std::map<std::string, std::string> probes_;
  std::shared_ptr<MetaserverProvider> metaserver_ = std::make_shared<MetaserverProvider>(
      std::make_shared<GeneralHTTPHeadersProvider>(), std::make_shared<CachedCAFileProvider>());
};

TEST_F(GeneralProviderTest, TheRegionIdFileComesFirst) {
  InstallTree::Write(tree_.P() / "region-id", "cn-file\n");
  md_.SetBody(std::string(kMetaRegionIdPath), "cn-meta");
  Answering("cn-file");
  Answering("cn-meta");
  auto p = Make();
  auto none = p.ExtraHTTPHeaders(log_.logger);
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(none.err->Is(requester::ErrNotProvided())) << "nothing before a domain is found";

  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), Domain("cn-file"));
  EXPECT_EQ(networkcategory::Get(), networkcategory::kVpc);
  EXPECT_EQ(p.ExtraHTTPHeaders(log_.logger).headers.at("From"), "general");
  EXPECT_EQ(md_.CountFor(std::string(kMetaRegionIdPath)), 0u);
  WaitForCachedRegion("cn-file");
}

TEST_F(GeneralProviderTest, EachSourceIsTriedInTurnUntilOneAnswers) {
  InstallTree::Write(tree_.P() / "region-id", "cn-file");
  md_.SetBody(std::string(kMetaRegionIdPath), "cn-meta");
  Probe("cn-preset-b", "cn-found");
  Answering("cn-found");
  auto p = Make();
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), Domain("cn-found"));
  EXPECT_EQ(networkcategory::Get(), networkcategory::kClassic);
  EXPECT_EQ(DetectedHosts(),
            (std::vector<std::string>{Domain("cn-file"), Domain("cn-meta"), Domain("cn-found")}));
  auto probes = server_.RequestsTo("/tarsk/api/classic/region-id");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].HeaderValue("Host"), Domain("cn-preset-a"));
  EXPECT_EQ(probes[1].HeaderValue("Host"), Domain("cn-preset-b"));
  EXPECT_FALSE(log_.writer
                   ->Matching({"level=error", "Failed on detection of API server connection",
                               "domain=\"" + Domain("cn-meta") + "\""})
                   .empty());
  WaitForCachedRegion("cn-found");
}

TEST_F(GeneralProviderTest, WithoutPresettingNothingIsAskedOfTheServer) {
  md_.Set(std::string(kMetaRegionIdPath), {404, ""});
  auto p = Make([] { return false; });
  auto got = p.ServerDomain(log_.logger);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(requester::ErrNotProvided()));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(p.ExtraHTTPHeaders(log_.logger).err);
}

TEST_F(GeneralProviderTest, RegionIdsThatAreNoHostNamesAreNotTried) {
  InstallTree::Write(tree_.P() / "region-id", "evil.example.test/x?");
  md_.SetBody(std::string(kMetaRegionIdPath), "cn-meta#");
  Probe("cn-preset-a", "cn-found.evil.example.test:1/");
  auto p = Make();
  EXPECT_FALSE(p.ServerDomain(log_.logger));
  EXPECT_TRUE(DetectedHosts().empty());
  EXPECT_EQ(
      log_.writer->Matching({"Failed on detection of API server connection", "invalid region id"})
          .size(),
      3u);
}

TEST_F(GeneralProviderTest, TheSpecialRegionCheckDecidesTheRegionAndTheHeaders) {
  std::vector<std::string> checked;
  SetCheckQzuRegionFunc(
      [&](const log::FieldLogger&, const std::string& regionId, const std::string& suffix) {
        checked.push_back(regionId + "|" + suffix);
        return QzuRegionCheck{regionId + "-qzu", true};
      });
  InstallTree::Write(tree_.P() / "region-id", "cn-file");
  Answering("cn-file-qzu");
  auto p = Make();
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), Domain("cn-file-qzu"));
  EXPECT_EQ(checked, (std::vector<std::string>{"cn-file|" + suffix_}));
  EXPECT_EQ(p.ExtraHTTPHeaders(log_.logger).headers.at("From"), "qzu");
  WaitForCachedRegion("cn-file-qzu");
}

TEST_F(GeneralProviderTest, TheCheckIsNotAskedForPresetRegions) {
  int checks = 0;
  SetCheckQzuRegionFunc(
      [&](const log::FieldLogger&, const std::string& regionId, const std::string&) {
        ++checks;
        return QzuRegionCheck{regionId, true};
      });
  md_.Set(std::string(kMetaRegionIdPath), {404, ""});
  Probe("cn-preset-a", "cn-found");
  Answering("cn-found");
  auto p = Make();
  EXPECT_EQ(p.ServerDomain(log_.logger).value_or("?"), Domain("cn-found"));
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(p.ExtraHTTPHeaders(log_.logger).headers.at("From"), "general");
  WaitForCachedRegion("cn-found");
}

TEST(WellKnownRegionIdsTest, TheBuiltInListHasNineRegions) {
  testutil::EnvGuard env;
  env.Unset("MORVEX_PELLON_WELL_KNOWN_REGION_IDS");
  auto ids = settings::WellKnownRegionIds();
  EXPECT_EQ(ids.size(), 9u);
  for (const auto& id : ids) EXPECT_TRUE(settings::IsValidRegionId(id)) << id;
}

}  // namespace
}  // namespace morvex::apiserver
