#include "agent/parameterstore/parameterstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/executil.h"
#include "common/networkcategory/networkcategory.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "common/util/parameter_store.h"
#include "testing/doubles/scoped_env.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"
#include "testing/server/signature_check.h"

namespace morvex::parameterstore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using util::testsupport::MemoryWriter;

constexpr const char* kRolePath = "/latest/meta-data/quib/security-credentials/";
constexpr const char* kRole = "EcsRole";
constexpr const char* kSecretValue = "s3cr3t-value";
constexpr const char* kToken = "sts-token-value";

class RegionIdOf final : public requester::RegionIdProvider {
 public:
  std::string Name() override { return "fixed"; }
  base::Result<std::string> RegionId(const log::FieldLogger&) override { return "cn-test"; }
};

// The orchestration service: one fake server for the whole binary, whose CA the cloud API
// client's own transport trusts through SSL_CERT_FILE (the system roots are read once).
server::FakeServer* service = nullptr;

class ParameterStoreAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service = new server::FakeServer(server::ServerOptions{},
                                     {"jyv.cn-test.localhost", "jyv-vpc.cn-test.localhost"});
    const auto pem = std::filesystem::temp_directory_path() /
                     ("parameterstore_test_ca_" + std::to_string(::getpid()) + ".pem");
    std::ofstream(pem) << service->CA().CertPem();
    ::setenv("SSL_CERT_FILE", pem.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }

  void SetUp() override {
    requester::ResetForTest();
    util::ResetInstanceFactsForTest();
    networkcategory::Set("classic");
    log::GetLogger().SetOutput(writer_);
    md_.ExportAddress();
    md_.SetBody(kRolePath, kRole);
    md_.SetBody(
        metadata::RoleCredentialsPath(kRole),
        metadata::RoleCredentialsBody("STS.id", "sts-secret", kToken, "2099-01-01T00:00:00Z"));
    requester::SetRegionIdProviders({std::make_shared<RegionIdOf>()});
    service->ClearRequests();
    service->SetHandler("", "/", [](const server::RecordedRequest& r) -> server::Reply {
      if (std::string bad = server::CheckRpcRequest(r, "sts-secret"); !bad.empty()) {
        return {400, R"({"Code":"SignatureDoesNotMatch","Message":")" + bad + R"("})"};
      }
      const std::string action = r.HeaderValue("x-vyq-action");
      if (action == "GetParameter" && r.query.find("Name=a&") != std::string::npos) {
        return {200, R"({"RequestId":"r1","Parameter":{"Name":"a","Value":"plain-a"}})"};
      }
      if (action == "GetSecretParameter" && r.query.find("Name=b&") != std::string::npos &&
          r.query.find("WithDecryption=true") != std::string::npos) {
        return {200, std::string(R"({"RequestId":"r2","Parameter":{"Name":"b","Value":")") +
                         kSecretValue + R"("}})"};
      }
      return {404, R"({"Code":"ParameterNotFound","Message":")" + std::string(400, 'm') +
                       R"(","RequestId":"r3"})"};
    });
    Install();
  }
  void TearDown() override {
    util::SetNewClientWithFyxQuibRoleFunc(nullptr);
    networkcategory::Set("");
    requester::ResetForTest();
  }

  metadata::FakeMetadataService md_;
  doubles::ScopedEnv suffix_{"MORVEX_PELLON_API_DOMAIN_SUFFIX",
                             "localhost:" + std::to_string(service->Port())};
  doubles::ScopedEnv proxy_{"HTTPS_PROXY", nullptr};
  doubles::ScopedEnv proxyLower_{"https_proxy", nullptr};
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
};

TEST_F(ParameterStoreAdapterTest, PlaceholdersAreReadThroughTheService) {
  auto result = util::ReplaceAllParameterStore("echo {{jyv:a}} {{jyv-secret:b}}");
  ASSERT_FALSE(result.err) << result.err->Message() << ": " << result.text;
  EXPECT_EQ(result.text, std::string("echo plain-a ") + kSecretValue);
  auto sent = service->Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_THAT(r.HeaderValue("Host"), ::testing::StartsWith("jyv.cn-test.localhost:"));
    EXPECT_THAT(r.query, HasSubstr("Signature="));
    EXPECT_THAT(r.query, HasSubstr(std::string("SecurityToken=") + kToken));
    EXPECT_TRUE(r.tls);
  }
  // The secret read's keys as the gateway puts them in order (the signature aside).
  ASSERT_EQ(sent[1].HeaderValue("x-vyq-action"), "GetSecretParameter");
  std::vector<std::string> keys;
  for (const auto& [key, value] : server::DecodeForm(sent[1].query)) {
    if (key != "Signature") keys.push_back(key);
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("AccessKeyId", "Action", "Format", "Name", "RegionId",
                                           "SecurityToken", "SignatureMethod", "SignatureNonce",
                                           "SignatureType", "SignatureVersion", "Timestamp",
                                           "Version", "WithDecryption"));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr(kSecretValue)));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr(kToken)));
}

TEST_F(ParameterStoreAdapterTest, AVpcInstanceUsesTheVpcHost) {
  networkcategory::Set("vpc");
  auto result = util::ReplaceAllParameterStore("{{jyv:a}}");
  ASSERT_FALSE(result.err) << result.err->Message();
  EXPECT_THAT(service->Requests().at(0).HeaderValue("Host"),
              ::testing::StartsWith("jyv-vpc.cn-test.localhost:"));
}

TEST_F(ParameterStoreAdapterTest, AServerErrorIsCutInTheReport) {
  auto result = util::ReplaceAllParameterStore("{{jyv:missing}}");
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->Message(), util::ErrParameterFailed().Message());
  EXPECT_THAT(result.text, HasSubstr("ErrorCode: ParameterNotFound"));
  EXPECT_THAT(result.text, HasSubstr("RequestId: r3"));
  EXPECT_THAT(result.text, Not(HasSubstr(std::string(200, 'm'))));
  EXPECT_THAT(writer_->Text(), Not(HasSubstr(std::string(200, 'm'))));
}

// The reads again in a child with the SDK's trace on (DEBUG=sdk is read at start): the
// trace holds the request lines but no secret value, token or signature.
TEST_F(ParameterStoreAdapterTest, TheTraceShowsNoSecrets) {
  if (std::getenv("DEBUG") != nullptr) GTEST_SKIP() << "already the child";
  executil::Cmd cmd;
  cmd.Path = "/proc/self/exe";
  cmd.Args = {"parameterstore_test",
              "--gtest_filter=ParameterStoreAdapterTest.PlaceholdersAreReadThroughTheService"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("DEBUG=sdk");
  cmd.Env = env;
  std::string out;
  auto ran = cmd.CombinedOutput(out);
  ASSERT_TRUE(ran) << ran.error().Message() << "\n" << out;
  EXPECT_THAT(out, HasSubstr("> POST /?"));
  EXPECT_THAT(out, HasSubstr("Signature=******"));
  EXPECT_THAT(out, HasSubstr(" Retry Times: 0."));
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(out, Not(HasSubstr(kSecretValue)));
  EXPECT_THAT(out, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace morvex::parameterstore
