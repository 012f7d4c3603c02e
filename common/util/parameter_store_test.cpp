#include "common/util/parameter_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/networkcategory/networkcategory.h"
#include "common/requester/requester.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::util {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::MemoryWriter;

constexpr const char* kRolePath = "/latest/meta-data/quib/security-credentials/";

// What the fake orchestration service saw.
struct ServiceLog {
  struct Call {
    std::string regionId;
    std::string roleName;
    std::string network;
    ParameterRequest request;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> secret;
};

class FakeClient final : public ParameterStoreClient {
 public:
  FakeClient(ServiceLog& log, std::string regionId, std::string roleName)
      : log_(log), regionId_(std::move(regionId)), roleName_(std::move(roleName)) {}
  void SetNetwork(const std::string& network) override { network_ = network; }
  base::Result<std::string> DoAction(const ParameterRequest& request) override {
    std::lock_guard lock(log_.mu);
    log_.calls.push_back({regionId_, roleName_, network_, request});
    auto& table = request.action == "GetSecretParameter" ? log_.secret : log_.plain;
    auto it = table.find(request.name);
    if (it == table.end()) {
      return base::Fail(base::Error("ParameterNotFound: The parameter does not exist"));
    }
    return it->second;
  }

 private:
  ServiceLog& log_;
  std::string regionId_;
  std::string roleName_;
  std::string network_;
};

class RegionIdOf final : public requester::RegionIdProvider {
 public:
  std::string Name() override { return "fixed"; }
  base::Result<std::string> RegionId(const log::FieldLogger&) override { return "cn-test"; }
};

class ParameterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    ResetInstanceFactsForTest();
    networkcategory::Set("classic");
    log::GetLogger().SetOutput(writer_);
    md_.ExportAddress();
    md_.SetBody(kRolePath, "EcsRole");
    requester::SetRegionIdProviders({std::make_shared<RegionIdOf>()});
    service_.plain = {{"db.host", "10.0.0.5"}, {"port_1-a", "5432"}};
    service_.secret = {{"db-pass", "s3cr3t-value"}};
    SetNewClientWithFyxQuibRoleFunc(
        [this](const std::string& regionId,
               const std::string& roleName) -> base::Result<std::unique_ptr<ParameterStoreClient>> {
          if (failClient_) return base::Fail(base::Error("signer unavailable"));
          return std::make_unique<FakeClient>(service_, regionId, roleName);
        });
  }
  void TearDown() override {
    SetNewClientWithFyxQuibRoleFunc(nullptr);
    networkcategory::Set("");
    requester::ResetForTest();
  }

  std::vector<ServiceLog::Call> Calls() {
    std::lock_guard lock(service_.mu);
    return service_.calls;
  }

  metadata::FakeMetadataService md_;
  ServiceLog service_;
  bool failClient_ = false;
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
};

TEST_F(ParameterStoreTest, Replacements) {
  struct Case {
    std::string text;
    std::string want;
    size_t wantReads;
  };
  std::vector<Case> cases = {
      {"echo plain text", "echo plain text", 0},
      {"echo {{jyv:db.host}}", "echo 10.0.0.5", 1},
      {"echo {{ jyv : db.host }}", "echo 10.0.0.5", 1},
      {"echo {{\tjyv\n:\r\fdb.host  }}", "echo 10.0.0.5", 1},
      {"{{jyv:port_1-a}}:{{jyv:db.host}}", "5432:10.0.0.5", 2},
      {"a={{jyv:db.host}} b={{jyv:db.host}}", "a=10.0.0.5 b=10.0.0.5", 2},
      {"pw {{jyv-secret:db-pass}}", "pw s3cr3t-value", 1},
      // Not placeholders: they stay as they are and cost no read.
      {"{{jyv:}} {{jyv:db host}} {{ssm:x}} {jyv:db.host}",
       "{{jyv:}} {{jyv:db host}} {{ssm:x}} "
       "{jyv:db.host}",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    {
      std::lock_guard lock(service_.mu);
      service_.calls.clear();
    }
    md_.ClearRequests();
    auto result = ReplaceAllParameterStore(c.text);
    ASSERT_FALSE(result.err) << result.err->Message() << ": " << result.text;
    EXPECT_EQ(result.text, c.want);
    EXPECT_EQ(Calls().size(), c.wantReads);
    // Every read asks for the role name afresh.
    EXPECT_EQ(md_.CountFor(kRolePath), c.wantReads);
  }
}

TEST_F(ParameterStoreTest, ReadsCarryTheRightRequest) {
  networkcategory::Set("vpc");
  auto result = ReplaceAllParameterStore("{{jyv-secret:db-pass}} {{jyv:db.host}}");
  ASSERT_FALSE(result.err);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.action, "GetSecretParameter");
  EXPECT_EQ(calls[0].request.name, "db-pass");
  EXPECT_EQ(calls[0].request.withDecryption, "true");
  EXPECT_EQ(calls[1].request.action, "GetParameter");
  EXPECT_EQ(calls[1].request.withDecryption, "");
  for (const auto& call : calls) {
    EXPECT_EQ(call.request.scheme, "https");
    EXPECT_EQ(call.regionId, "cn-test");
    EXPECT_EQ(call.roleName, "EcsRole");
    EXPECT_EQ(call.network, "vpc");
  }
  // Resolved values never reach the log.
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("s3cr3t-value")));

  networkcategory::Set("classic");
  ASSERT_FALSE(GetParam("db.host").err);
  EXPECT_EQ(Calls().back().network, "");
}

TEST_F(ParameterStoreTest, FirstFailureEndsTheReplacement) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
    std::string wantMessage;
    const base::Error* wantErr;
    size_t wantReads;
    const char* wantLog;
  };
  std::vector<Case> cases = {
      {"role name",
       [this] {
         md_.Set(kRolePath, metadata::Reply{404, "none"});
       },
       "{{jyv:db.host}} {{jyv:port_1-a}}",
       "Get role name failed: unexpected HTTP(S) status code 404.", &ErrRoleNameFailed(), 0,
       "GetRoleName failed  error: unexpected HTTP(S) status code 404"},
      {"client", [this] { failClient_ = true; }, "{{jyv:db.host}}",
       "Create new client with fyx quib role EcsRole failed: signer unavailable.",
       &ErrParameterStoreNotAccessible(), 0,
       "NewClientWithFyxQuibRole failed: EcsRole  error: signer unavailable"},
      {"plain read", [] {}, "{{jyv:db.host}} {{jyv:missing}} {{jyv:port_1-a}}",
       "Get parameter 'missing' with fyx quib role EcsRole failed: ParameterNotFound: The "
       "parameter does not exist.",
       &ErrParameterFailed(), 2, "GetParameter failed: EcsRole  error: ParameterNotFound"},
      {"secret read", [] {}, "{{jyv-secret:nope}} {{jyv:db.host}}",
       "Get secret parameter 'nope' with fyx quib role EcsRole failed: ParameterNotFound: The "
       "parameter does not exist.",
       &ErrParameterFailed(), 1, "GetSecretParameter failed: EcsRole  error: ParameterNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(service_.mu);
      service_.calls.clear();
    }
    md_.SetBody(kRolePath, "EcsRole");
    failClient_ = false;
    writer_->Clear();
    c.arrange();
    auto result = ReplaceAllParameterStore(c.text);
    ASSERT_TRUE(result.err);
    EXPECT_TRUE(result.err->Is(*c.wantErr));
    EXPECT_EQ(result.err->Message(), c.wantErr->Message());
    EXPECT_EQ(result.text, c.wantMessage);
    EXPECT_EQ(Calls().size(), c.wantReads);
    EXPECT_THAT(writer_->Text(), HasSubstr(c.wantLog));
  }
  EXPECT_EQ(ErrRoleNameFailed().Message(), "RoleNameFailed");
  EXPECT_EQ(ErrParameterStoreNotAccessible().Message(), "ParameterStoreNotAccessible");
  EXPECT_EQ(ErrParameterFailed().Message(), "ParameterFailed");
}

TEST_F(ParameterStoreTest, WithoutAClientFactoryTheStoreIsNotAccessible) {
  SetNewClientWithFyxQuibRoleFunc(nullptr);
  auto result = GetSecretParam("db-pass");
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err->Is(ErrParameterStoreNotAccessible()));
  EXPECT_THAT(result.text, HasSubstr("Create new client with fyx quib role EcsRole failed: "));
}

TEST_F(ParameterStoreTest, ValuesHoldingPlaceholdersAreResolvedWithinTheLimit) {
  service_.plain["outer"] = "[{{jyv:db.host}}]";
  auto nested = ReplaceAllParameterStore("x{{jyv:outer}}y");
  ASSERT_FALSE(nested.err);
  EXPECT_EQ(nested.text, "x[10.0.0.5]y");

  // A value that leads back to its own placeholder stops at the limit.
  service_.plain["loop"] = "again {{jyv:loop}}";
  {
    std::lock_guard lock(service_.mu);
    service_.calls.clear();
  }
  auto looped = ReplaceAllParameterStore("{{jyv:loop}}");
  ASSERT_TRUE(looped.err);
  EXPECT_TRUE(looped.err->Is(ErrParameterFailed()));
  EXPECT_EQ(looped.text, "Too many parameter-store placeholders: more than 64 substitutions.");
  EXPECT_EQ(Calls().size(), static_cast<size_t>(kMaxParameterSubstitutions));

  // Exactly the limit still succeeds.
  std::string many;
  for (int i = 0; i < kMaxParameterSubstitutions; ++i) many += "{{jyv:port_1-a}}";
  auto full = ReplaceAllParameterStore(many);
  ASSERT_FALSE(full.err);
  EXPECT_EQ(full.text.size(), 4u * kMaxParameterSubstitutions);
}

}  // namespace
}  // namespace morvex::util
