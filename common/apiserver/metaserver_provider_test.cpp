#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/apiserver/apiserver.h"
#include "common/apiserver/providers.h"
#include "common/apiserver/test_fixture.h"
#include "common/httpbase/status_code_error.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using testutil::InstallTree;

class MetaserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    md_.ExportAddress();
    SetGetQzuHeadersFunc({});
  }
  void TearDown() override { SetGetQzuHeadersFunc({}); }

  metadata::FakeMetadataService md_;
  InstallTree tree_;
  testutil::CapturedLog log_;
  std::shared_ptr<GeneralHTTPHeadersProvider> general_ =
      std::make_shared<GeneralHTTPHeadersProvider>();
  std::shared_ptr<CachedCAFileProvider> cache_ = std::make_shared<CachedCAFileProvider>();
  MetaserverProvider p_{general_, cache_};
};

TEST_F(MetaserverTest, ServerURLReplies) {
  struct Case {
    const char* name;
    metadata::Reply reply;
    std::string want;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"https prefix removed", {200, "https://server.example.test"}, "server.example.test", ""},
      {"http kept whole", {200, "http://server.example.test"}, "http://server.example.test", ""},
      {"bare host", {200, "server.example.test\n"}, "server.example.test\n", ""},
      {"prefix alone", {200, "https://"}, "", ""},
      {"empty", {200, ""}, "", "empty server URL from metaserver"},
      {"not found", {404, "nothing"}, "", "unexpected HTTP(S) status code 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    md_.Set(std::string(kMetaServerURLPath), c.reply);
    auto got = p_.ServerDomain(log_.logger);
    if (c.wantError.empty()) {
      EXPECT_EQ(got.value_or("?"), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
  }
}

TEST_F(MetaserverTest, CertificatesAreDownloadedFromTheNamedURLAndCached) {
  md_.SetBody(std::string(kMetaServerCrtPath), md_.URL("/ca/bundle.pem"));
  md_.SetBody("/ca/bundle.pem", "DOWNLOADED PEM");
  EXPECT_EQ(p_.CACertificate(log_.logger, false).value_or("?"), "DOWNLOADED PEM");
  auto cached = tree_.P() / "ca-bundle.crt";
  ASSERT_TRUE(testutil::WaitFor([&] { return InstallTree::Read(cached) == "DOWNLOADED PEM"; }));
  EXPECT_EQ(cache_->CACertificate(log_.logger, false).value_or("?"), "DOWNLOADED PEM");

  md_.SetBody(std::string(kMetaServerCrtPath), "https://secure.example.test/ca.pem");
  auto https = p_.CACertificate(log_.logger, true);
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().Message(),
            "invalid CA certificate URL from metaserver: https://secure.example.test/ca.pem");

  md_.SetBody(std::string(kMetaServerCrtPath), md_.URL("/ca/missing.pem"));
  auto missing = p_.CACertificate(log_.logger, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(httpbase::StatusCodeOf(missing.error()), 404);
}

TEST_F(MetaserverTest, RegionIdFailuresAreNotProvided) {
  md_.SetBody(std::string(kMetaRegionIdPath), "cn-meta");
  EXPECT_EQ(p_.RegionId(log_.logger).value_or("?"), "cn-meta");
  md_.Set(std::string(kMetaRegionIdPath), {500, "broken"});
  auto failed = p_.RegionId(log_.logger);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(requester::ErrNotProvided()));
  EXPECT_EQ(log_.writer->Matching({"level=error", "status code 500"}).size(), 1u);
}

TEST_F(MetaserverTest, ALongRegionIdOrServerURLIsNotRead) {
  md_.SetBody(std::string(kMetaRegionIdPath), std::string(1 << 20, 'a'));
  auto region = p_.RegionId(log_.logger);
  ASSERT_FALSE(region);
  EXPECT_TRUE(region.error().Is(requester::ErrNotProvided()));
  md_.SetBody(std::string(kMetaServerURLPath), "https://" + std::string(1 << 20, 'a'));
  auto domain = p_.ServerDomain(log_.logger);
  ASSERT_FALSE(domain);
  EXPECT_THAT(domain.error().Message(), HasSubstr("longer than 4096 bytes"));
  EXPECT_LT(log_.writer->Text().size(), 4096u);
}

TEST_F(MetaserverTest, TheInstanceIdHeaderIsFetchedOnceEvenWhenItFailed) {
  md_.SetBody(std::string(kMetaInstanceIdPath), "i-cloud-1");
  EXPECT_EQ(p_.ExtraHTTPHeaders(log_.logger).headers.at("X-Client-Instance-ID"), "i-cloud-1");
  md_.SetBody(std::string(kMetaInstanceIdPath), "i-changed");
  EXPECT_EQ(general_->ExtraHTTPHeaders(log_.logger).headers.at("X-Client-Instance-ID"),
            "i-cloud-1");
  EXPECT_EQ(md_.CountFor(std::string(kMetaInstanceIdPath)), 1u);

  GeneralHTTPHeadersProvider unreachable;
  md_.Set(std::string(kMetaInstanceIdPath), {404, ""});
  auto first = unreachable.ExtraHTTPHeaders(log_.logger);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.headers.at("X-Client-Instance-ID"), "unknown");
  md_.SetBody(std::string(kMetaInstanceIdPath), "i-back");
  EXPECT_EQ(unreachable.ExtraHTTPHeaders(log_.logger).headers.at("X-Client-Instance-ID"),
            "unknown");
  EXPECT_EQ(md_.CountFor(std::string(kMetaInstanceIdPath)), 2u);
}

TEST_F(MetaserverTest, SpecialRegionHeadersComeFromTheHookOnceSet) {
  md_.SetBody(std::string(kMetaInstanceIdPath), "i-cloud-1");
  QzuHTTPHeadersProvider qzu(general_);
  EXPECT_EQ(qzu.ExtraHTTPHeaders(log_.logger).headers.at("X-Client-Instance-ID"), "i-cloud-1");
  SetGetQzuHeadersFunc([](const log::FieldLogger&) {
    return requester::ExtraHeaders{{{"x-vyq-session-id", "s-1"}}, base::Error("stale")};
  });
  auto got = qzu.ExtraHTTPHeaders(log_.logger);
  EXPECT_EQ(got.headers, (requester::HttpHeaders{{"x-vyq-session-id", "s-1"}}));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "stale");
}

}  // namespace
}  // namespace morvex::apiserver
