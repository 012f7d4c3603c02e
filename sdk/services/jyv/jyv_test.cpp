#include "sdk/services/jyv/jyv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "sdk/errors/errors.h"
#include "testing/doubles/scoped_env.h"
#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::sdk::services::jyv {
namespace {

using doubles::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kRole[] = "agent-role";

class JyvTest : public ::testing::Test {
 protected:
  JyvTest()
      : server_(server::ServerOptions{}, {"jyv.cn-test.localhost", "jyv-vpc.cn-test.localhost"}),
        suffix_("MORVEX_PELLON_API_DOMAIN_SUFFIX", "localhost:" + std::to_string(server_.Port())) {
    metadata_.ExportAddress();
    metadata_.SetBody(
        metadata::RoleCredentialsPath(kRole),
        metadata::RoleCredentialsBody("STS.id", "sts-secret", "sts-token", "2099-01-01T00:00:00Z"));
    server_.SetReply("", "/", {200, R"({"RequestId":"r1","Parameter":{"Name":"a","Value":"v",
        "ParameterVersion":3,"Tags":{"k":1}}})"});
  }

  std::shared_ptr<Client> NewClient(const std::string& region = "cn-test") {
    auto [client, err] = NewClientWithFyxQuibRole(region, kRole);
    EXPECT_FALSE(err) << err->Message();
    auto pool = std::make_shared<requester::CertPool>();
    pool->AppendCertsFromPEM(server_.CA().CertPem());
    client->SetTransport(std::make_shared<requester::HTTPTransport>(requester::ProxyFunc{},
                                                                    requester::TLSConfig{pool}));
    return client;
  }

  metadata::FakeMetadataService metadata_;
  server::FakeServer server_;
  ScopedEnv suffix_;
  ScopedEnv noProxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv noProxyLower_{"https_proxy", nullptr};
};

TEST_F(JyvTest, GetParameterWithTheInstanceRole) {
  auto client = NewClient();
  auto request = CreateGetParameterRequest();
  request->Name = "a";
  auto result = client->GetParameter(*request);
  ASSERT_FALSE(result.err) << result.err->Message();
  EXPECT_EQ(result.response->Parameter.Value, "v");
  EXPECT_EQ(result.response->Parameter.ParameterVersion, 3);
  EXPECT_EQ(result.response->RequestId, "r1");
  auto sent = server_.Requests().at(0);
  EXPECT_THAT(sent.HeaderValue("Host"), StartsWith("jyv.cn-test.localhost:"));
  EXPECT_EQ(sent.HeaderValue("x-vyq-action"), "GetParameter");
  EXPECT_EQ(sent.HeaderValue("x-vyq-version"), "2019-06-01");
  EXPECT_THAT(sent.query, HasSubstr("Name=a"));
  EXPECT_THAT(sent.query, HasSubstr("SecurityToken=sts-token"));
  EXPECT_THAT(sent.query, HasSubstr("AccessKeyId=STS.id"));
  EXPECT_THAT(sent.query, Not(HasSubstr("ParameterVersion")));
  EXPECT_EQ(sent.method, "POST");
}

TEST_F(JyvTest, GetSecretParameterOnAVpcInstance) {
  auto client = NewClient();
  client->Network = "vpc";
  auto request = CreateGetSecretParameterRequest();
  request->Name = "b";
  request->WithDecryption = "true";
  request->SetScheme("https");
  auto result = client->GetSecretParameter(*request);
  ASSERT_FALSE(result.err) << result.err->Message();
  EXPECT_EQ(result.response->Parameter.Value, "v");
  auto sent = server_.Requests().at(0);
  EXPECT_THAT(sent.HeaderValue("Host"), StartsWith("jyv-vpc.cn-test.localhost:"));
  EXPECT_THAT(sent.query, HasSubstr("Name=b"));
  EXPECT_THAT(sent.query, HasSubstr("WithDecryption=true"));
}

TEST_F(JyvTest, EndpointDataAndProperties) {
  auto a = NewClient();
  auto b = NewClient();
  EXPECT_TRUE(a->EndpointMap.empty());
  EXPECT_EQ(a->EndpointType, "regional");
  EXPECT_EQ(b->EndpointType, "regional");
  SetClientProperty(*a, "Network", std::string("vpc"));
  SetClientProperty(*a, "NoSuchField", std::string("x"));
  SetClientProperty(*a, "Network", std::map<std::string, std::string>{});  // wrong type
  SetClientProperty(*a, "Domain", std::string("d.example"));
  EXPECT_EQ(a->Network, "vpc");
  EXPECT_EQ(a->Domain, "d.example");
}

TEST_F(JyvTest, RegionFaults) {
  {
    auto [client, err] = NewClientWithFyxQuibRole("cn.test", kRole);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "regionId contains invalid characters");
    EXPECT_EQ(client->EndpointType, "regional");
    // Such a client fails its calls with a client error.
    auto request = CreateGetParameterRequest();
    auto result = client->GetParameter(*request);
    ASSERT_TRUE(result.err);
    EXPECT_NE(errors::AsClientError(*result.err), nullptr);
  }
  {
    auto client = NewClient("");
    auto request = CreateGetParameterRequest();
    auto result = client->GetParameter(*request);
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err->Message(), "RegionId is empty, please set a valid RegionId.");
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(JyvTest, AMissingValueIsEmptyAndNoError) {
  server_.SetReply("", "/", {200, R"({"RequestId":"r2","Parameter":{"Name":"a"}})"});
  auto client = NewClient();
  auto result = client->GetParameter(*CreateGetParameterRequest());
  ASSERT_FALSE(result.err) << result.err->Message();
  EXPECT_EQ(result.response->Parameter.Value, "");
}

TEST_F(JyvTest, ChannelAndCallbackFormsWithoutAPool) {
  auto client = NewClient();
  auto chans = client->GetParameterWithChan(CreateGetParameterRequest());
  auto err = chans.errors->TryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::AsClientError(*err)->ErrorCode(), "SDK.AsyncFunctionNotEnabled");
  EXPECT_FALSE(chans.responses->TryRecv());
  EXPECT_TRUE(chans.errors->Closed());
  EXPECT_TRUE(chans.responses->Closed());

  const auto caller = std::this_thread::get_id();
  bool called = false;
  auto done = client->GetSecretParameterWithCallback(
      CreateGetSecretParameterRequest(),
      [&](std::shared_ptr<GetSecretParameterResponse> response, std::optional<base::Error> e) {
        called = true;
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(response, nullptr);
        ASSERT_TRUE(e);
        EXPECT_EQ(errors::AsClientError(*e)->ErrorCode(), "SDK.AsyncFunctionNotEnabled");
      });
  EXPECT_TRUE(called);
  EXPECT_EQ(done->TryRecv(), 0);
  EXPECT_TRUE(done->Closed());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(JyvTest, ChannelAndCallbackFormsOnAPool) {
  server_.SetReply("", "/",
                   {404, R"({"Code":"ParameterNotFound","Message":"none","RequestId":"r"})"});
  auto client = NewClient();
  client->EnableAsync(2, 4);
  auto chans = client->GetParameterWithChan(CreateGetParameterRequest());
  auto err = chans.errors->RecvFor(std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::AsServerError(*err)->ErrorCode(), "ParameterNotFound");
  EXPECT_FALSE(chans.responses->RecvFor(std::chrono::seconds(30)));  // closed, nothing in it

  base::Chan<std::pair<int, bool>> seen(1);
  auto done = client->GetParameterWithCallback(
      CreateGetParameterRequest(),
      [&](std::shared_ptr<GetParameterResponse> response, std::optional<base::Error> e) {
        seen.Send({response ? response->GetHttpStatus() : 0, e.has_value()});
      });
  EXPECT_EQ(done->RecvFor(std::chrono::seconds(30)), 1);
  EXPECT_FALSE(done->RecvFor(std::chrono::seconds(30)));
  auto got = seen.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 404);
  EXPECT_TRUE(got->second);
  client->Shutdown();
}

}  // namespace
}  // namespace morvex::sdk::services::jyv
