#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "common/apiserver/providers.h"
#include "common/apiserver/test_fixture.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using testutil::InstallTree;

class NamedHeaders final : public requester::ExtraHTTPHeadersProvider {
 public:
  explicit NamedHeaders(std::string from) : from_(std::move(from)) {}
  requester::ExtraHeaders ExtraHTTPHeaders(const log::FieldLogger&) override {
    return {{{"From", from_}}, std::nullopt};
  }

 private:
  std::string from_;
};

class EnvironmentProviderTest : public ::testing::Test {
 protected:
  EnvironmentVariableProvider p_{std::make_shared<NamedHeaders>("hybrid"),
                                 std::make_shared<NamedHeaders>("general")};
  InstallTree tree_;
  testutil::EnvGuard env_;
  testutil::CapturedLog log_;
};

TEST_F(EnvironmentProviderTest, ServerHostIsTakenAsSetAndEmptyCountsAsUnset) {
  env_.Unset(kServerHostEnv);
  auto unset = p_.ServerDomain(log_.logger);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().Is(requester::ErrNotProvided()));
  env_.Set(kServerHostEnv, "");
  EXPECT_FALSE(p_.ServerDomain(log_.logger));
  env_.Set(kServerHostEnv, " server.example.test:8443 ");
  EXPECT_EQ(p_.ServerDomain(log_.logger).value_or("?"), " server.example.test:8443 ");
  EXPECT_THAT(log_.writer->Text(),
              HasSubstr("Get host from env MORVEX_PELLON_SERVER_HOST:  server.example.test:8443 "));
  EXPECT_EQ(p_.ExtraHTTPHeaders(log_.logger).headers.at("From"), "general");
  EXPECT_EQ(p_.Name(), "EnvironmentVariableProvider");
}

TEST_F(EnvironmentProviderTest, ARegisteredMachineSwitchesToTheSignedHeaders) {
  env_.Set(kServerHostEnv, "server.example.test");
  InstallTree::Write(tree_.P() / "hybrid" / "instance-id", "mi-1");
  EXPECT_EQ(p_.ExtraHTTPHeaders(log_.logger).headers.at("From"), "general")
      << "the registration is seen while reading the domain";
  EXPECT_EQ(p_.ServerDomain(log_.logger).value_or("?"), "server.example.test");
  EXPECT_EQ(p_.ExtraHTTPHeaders(log_.logger).headers.at("From"), "hybrid");
  EXPECT_FALSE(log_.writer
                   ->Matching({"Would connect to host in hybrid mode due to existed registration",
                               "MORVEX_PELLON_SERVER_HOST=server.example.test"})
                   .empty());
}

TEST_F(EnvironmentProviderTest, CertificateFileIsReadOnEveryCall) {
  env_.Unset(kCertPathEnv);
  auto unset = p_.CACertificate(log_.logger, true);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().Is(requester::ErrNotProvided()));

  auto path = tree_.P() / "ca.pem";
  env_.Set(kCertPathEnv, path.string());
  auto missing = p_.CACertificate(log_.logger, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "failed to open CA certificate file configured in MORVEX_PELLON_CERT_PATH: open " +
                path.string() + ": No such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT) << "the cause stays available";

  InstallTree::Write(path, "PEM 1");
  EXPECT_EQ(p_.CACertificate(log_.logger, false).value_or("?"), "PEM 1");
  InstallTree::Write(path, "PEM 2");
  EXPECT_EQ(p_.CACertificate(log_.logger, false).value_or("?"), "PEM 2");

  env_.Set(kCertPathEnv, tree_.P().string());  // a directory opens but does not read
  auto unreadable = p_.CACertificate(log_.logger, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "failed to read CA certificate file " +
                                              tree_.P().string() +
                                              " configured in MORVEX_PELLON_CERT_PATH: read " +
                                              tree_.P().string() + ": Is a directory");
}

}  // namespace
}  // namespace morvex::apiserver
