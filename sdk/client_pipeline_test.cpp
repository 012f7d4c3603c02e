#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/requester/transport.h"
#include "sdk/auth/credentials/credentials.h"
#include "sdk/client.h"
#include "sdk/errors/errors.h"
#include "sdk/requests/requests.h"
#include "sdk/responses/responses.h"
#include "testing/doubles/scoped_env.h"
#include "testing/server/fake_server.h"

namespace morvex::sdk {
namespace {

using doubles::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

requester::CertPoolPtr PoolOf(const std::string& pem) {
  auto pool = std::make_shared<requester::CertPool>();
  pool->AppendCertsFromPEM(pem);
  return pool;
}

// A GetParameter request of the orchestration service, as its client makes it.
std::unique_ptr<requests::RpcRequest> GetParameter(std::string name = "a") {
  auto request = std::make_unique<requests::RpcRequest>();
  request->InitWithApiInfo("Jyv", "2019-06-01", "GetParameter", "", "");
  request->addQueryParam("Name", std::move(name));
  return request;
}

// Every proxy variable of the environment unset.
struct NoProxy {
  ScopedEnv a{"HTTPS_PROXY", nullptr}, b{"https_proxy", nullptr}, c{"HTTP_PROXY", nullptr},
      d{"http_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

// One GetParameter call through client.
base::Result<void> Call(Client& client) {
  auto request = GetParameter();
  responses::CommonResponse response;
  return client.DoAction(*request, response);
}

class ClientPipelineTest : public ::testing::Test {
 protected:
  ClientPipelineTest()
      : server_(server::ServerOptions{}, {"jyv.cn-test.localhost", "jyv-vpc.cn-test.localhost"}),
        suffix_("MORVEX_PELLON_API_DOMAIN_SUFFIX", "localhost:" + std::to_string(server_.Port())) {
    server_.SetReply("", "/", {200, R"({"RequestId":"r1","Parameter":{"Value":"v"}})"});
  }

  // A client of region cn-test with the regional rule, access-key signed, trusting the
  // fake server's CA.
  std::unique_ptr<Client> NewClient(bool autoRetry = false, int maxRetry = 3) {
    auto config = NewConfig();
    config->AutoRetry = autoRetry;
    config->MaxRetryTime = maxRetry;
    config->HttpTransport = std::make_shared<requester::HTTPTransport>(
        requester::ProxyFunc{}, requester::TLSConfig{PoolOf(server_.CA().CertPem())});
    auto client = std::make_unique<Client>();
    auto init = client->InitWithOptions(
        "cn-test", config, std::make_shared<credentials::AccessKeyCredential>("ak", "sk"));
    EXPECT_TRUE(init) << init.error().Message();
    client->SetEndpointRules({}, "regional", "");
    return client;
  }

  NoProxy noProxy_;
  server::FakeServer server_;
  ScopedEnv suffix_;
};

TEST_F(ClientPipelineTest, SendsASignedRequestToTheRuleEndpoint) {
  for (const std::string network : {"", "vpc"}) {
    server_.ClearRequests();
    auto client = NewClient();
    client->Network = network;
    client->AppendUserAgent("app", "1");
    client->GetConfig()->UserAgent = "extra";
    auto request = GetParameter();
    responses::CommonResponse response;
    auto done = client->DoAction(*request, response);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(response.GetHttpStatus(), 200);
    auto sent = server_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    const std::string host =
        network.empty() ? "jyv.cn-test.localhost" : "jyv-vpc.cn-test.localhost";
    EXPECT_EQ(sent[0].HeaderValue("Host"), host + ":" + std::to_string(server_.Port()));
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_THAT(sent[0].query, HasSubstr("Signature="));
    EXPECT_THAT(sent[0].query, HasSubstr("Name=a"));
    EXPECT_EQ(sent[0].HeaderValue("x-sdk-core-version"), "0.0.1");
    EXPECT_EQ(sent[0].HeaderValue("x-vyq-action"), "GetParameter");
    EXPECT_EQ(sent[0].HeaderValue("Accept-Encoding"), "identity");
    EXPECT_THAT(sent[0].HeaderValue("User-Agent"), StartsWith("TanquilCloud (linux; "));
    EXPECT_THAT(sent[0].HeaderValue("User-Agent"), ::testing::EndsWith(" app/1 Extra/extra"));
  }
}

TEST_F(ClientPipelineTest, ADomainOfItsOwnSkipsTheRulesAndGatewayMarksAreSigned) {
  auto client = NewClient();
  client->SetEndpointRules({}, "regional", "");
  client->SourceIp = "10.0.0.1";
  client->SecureTransport = "true";
  auto request = GetParameter();
  request->SetDomain("jyv-vpc.cn-test.localhost:" + std::to_string(server_.Port()));
  responses::CommonResponse response;
  ASSERT_TRUE(client->DoAction(*request, response));
  auto sent = server_.Requests().at(0);
  EXPECT_THAT(sent.HeaderValue("Host"), StartsWith("jyv-vpc."));
  EXPECT_THAT(sent.query, HasSubstr("SourceIp=10.0.0.1"));
  EXPECT_THAT(sent.query, HasSubstr("SecureTransport=true"));
}

TEST_F(ClientPipelineTest, RefusalsBeforeSending) {
  {
    Client uninitialised;
    auto done = Call(uninitialised);
    ASSERT_FALSE(done);
    EXPECT_NE(errors::AsClientError(done.error()), nullptr);
  }
  {
    auto client = NewClient();
    client->Network = "vpc.evil";
    auto done = Call(*client);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "netWork contains invalid characters");
  }
  {
    auto client = NewClient();
    client->SetEndpointRules({}, "regional", "");
    auto init = client->InitWithOptions(
        "", client->GetConfig(), std::make_shared<credentials::AccessKeyCredential>("ak", "sk"));
    ASSERT_TRUE(init);
    auto done = Call(*client);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "RegionId is empty, please set a valid RegionId.");
  }
  {
    auto client = NewClient();
    client->SetNoProxy("(");
    auto done = Call(*client);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Message(), HasSubstr("missing )"));
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(ClientPipelineTest, AttemptsAndTheirTexts) {
  uint16_t dead;
  {
    server::FakeServer gone;
    dead = gone.Port();
  }
  server_.SetReply("", "/", {500, R"({"Code":"InternalError","Message":"m","RequestId":"r"})"});
  struct Case {
    const char* name;
    bool autoRetry;
    int maxRetry;
    bool refused;
    int status;
    int wantRequests;
    std::string wantText;  // a part of the error text
  } cases[] = {
      {"refused, no retry", false, 3, true, 0, 0, "Signature=******&"},
      {"refused, 3 retries", true, 3, true, 0, 0,
       "The request timed out 4 times(4 for retry), perhaps we should have the threshold raised a "
       "little? Connect timeout. Please set a valid ConnectTimeout."},
      {"refused, 0 retries", true, 0, true, 0, 0, "timed out 1 times(1 for retry)"},
      {"500 always", true, 2, false, 500, 3, "InternalError"},
      {"500 without retry", false, 2, false, 500, 1, "InternalError"},
      {"499 is not retried", true, 3, false, 499, 1, "Forbidden"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    if (c.status != 0)
      server_.SetReply(
          "", "/",
          {c.status, R"({"Code":")" + std::string(c.status == 499 ? "Forbidden" : "InternalError") +
                         R"(","Message":"m","RequestId":"r"})"});
    ScopedEnv suffix("MORVEX_PELLON_API_DOMAIN_SUFFIX",
                     "localhost:" + std::to_string(c.refused ? dead : server_.Port()));
    auto client = NewClient(c.autoRetry, c.maxRetry);
    auto done = Call(*client);
    ASSERT_FALSE(done) << c.name;
    EXPECT_THAT(done.error().Message(), HasSubstr(c.wantText)) << c.name;
    EXPECT_EQ(server_.Requests().size(), static_cast<size_t>(c.wantRequests)) << c.name;
    if (c.status != 0) {
      const auto* se = errors::AsServerError(done.error());
      ASSERT_NE(se, nullptr) << c.name;
      EXPECT_EQ(se->HttpStatus(), c.status) << c.name;
      EXPECT_FALSE(se->RespHeaders.empty()) << c.name;
    }
  }
}

TEST_F(ClientPipelineTest, AStalledReplyEndsAtTheReadTimeout) {
  server_.SetReply("", "/", {200, "{}", {}, std::chrono::seconds(20)});
  auto client = NewClient(true, 0);
  auto request = GetParameter();
  request->SetReadTimeout(std::chrono::milliseconds(300));
  responses::CommonResponse response;
  auto done = client->DoAction(*request, response);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Message(),
              HasSubstr("timed out 1 times(1 for retry), perhaps we should have the threshold "
                        "raised a little? Read timeout. Please set a valid ReadTimeout."));
}

TEST_F(ClientPipelineTest, AnUnknownAuthorityIsNotRetried) {
  server_.UseSecondCA();
  auto client = NewClient(true, 3);
  auto done = Call(*client);
  ASSERT_FALSE(done);
  EXPECT_TRUE(requester::IsCertificateVerificationError(done.error())) << done.error().Message();
  EXPECT_EQ(server_.ConnectionCount(), 1u);
}

TEST_F(ClientPipelineTest, ProxiesAndNoProxyItems) {
  server::ConnectProxy proxy;
  const std::string target = "jyv.cn-test.localhost:" + std::to_string(server_.Port());
  {
    auto client = NewClient();
    client->SetHttpsProxy("http://user:pass@" + proxy.HostPort());
    auto done = Call(*client);
    ASSERT_TRUE(done) << done.error().Message();
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
    EXPECT_EQ(proxy.Requests()[0].target, target);
    EXPECT_EQ(proxy.Requests()[0].HeaderValue("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
  }
  for (const std::string item : {"*.localhost", "localhost", "cn-test"}) {
    proxy.ClearRequests();
    auto client = NewClient();
    client->SetHttpsProxy("http://" + proxy.HostPort());
    client->SetNoProxy("unrelated," + item);
    ASSERT_TRUE(Call(*client)) << item;
    EXPECT_THAT(proxy.Requests(), IsEmpty()) << item;
  }
  {
    // A proxy URL that does not parse ends the call before anything is sent.
    server_.ClearRequests();
    auto client = NewClient();
    client->SetHttpsProxy("http://user:secret@");
    auto done = Call(*client);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Message(), ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(server_.Requests(), IsEmpty());
  }
}

TEST_F(ClientPipelineTest, TheLogRecordMasksSecrets) {
  auto config = NewConfig();
  config->HttpTransport = std::make_shared<requester::HTTPTransport>(
      requester::ProxyFunc{}, requester::TLSConfig{PoolOf(server_.CA().CertPem())});
  Client client;
  ASSERT_TRUE(client.InitWithOptions(
      "cn-test", config,
      std::make_shared<credentials::StsTokenCredential>("ak", "sk", "token-secret-value")));
  client.SetEndpointRules({}, "regional", "");
  auto out = std::make_shared<std::ostringstream>();
  client.SetLogger("", "", out, "{method} {uri} {target} {req_headers} {code} {res_body}");
  auto request = GetParameter();
  request->addHeaderParam("Authorization", "bearer-header-secret");
  responses::CommonResponse response;
  ASSERT_TRUE(client.DoAction(*request, response));
  const std::string record = client.GetLoggerMsg();
  EXPECT_THAT(record, StartsWith("POST /?"));
  EXPECT_THAT(record, HasSubstr("Signature=******"));
  EXPECT_THAT(record, HasSubstr(" 200 "));
  EXPECT_THAT(record, ::testing::Not(HasSubstr("token-secret-value")));
  EXPECT_THAT(record, ::testing::Not(HasSubstr("bearer-header-secret")));
  EXPECT_THAT(out->str(), ::testing::Not(HasSubstr("token-secret-value")));
  // The server did get them.
  EXPECT_THAT(server_.Requests().at(0).query, HasSubstr("SecurityToken=token-secret-value"));
}

TEST_F(ClientPipelineTest, WithoutRulesTheLocationServiceNamesTheHost) {
  const std::string located = "jyv-vpc.cn-test.localhost:" + std::to_string(server_.Port());
  server_.SetHandler("", "/", [located](const server::RecordedRequest& r) -> server::Reply {
    if (r.query.find("Action=DescribeEndpoints") != std::string::npos) {
      return {200,
              R"({"Endpoints":{"Endpoint":[{"Endpoint":")" + located + R"("}]},"Success":true})"};
    }
    return {200, R"({"RequestId":"r"})"};
  });
  ScopedEnv location("MORVEX_PELLON_LOCATION_SERVICE_HOST",
                     "localhost:" + std::to_string(server_.Port()));
  auto client = NewClient();
  client->SetEndpointRules({}, "", "");
  auto request = std::make_unique<requests::RpcRequest>();
  request->InitWithApiInfo("Located", "2019-06-01", "Describe", "located", "openAPI");
  responses::CommonResponse response;
  auto done = client->DoAction(*request, response);
  ASSERT_TRUE(done) << done.error().Message();
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].query, HasSubstr("ServiceCode=located"));
  EXPECT_THAT(sent[0].query, HasSubstr("Id=cn-test"));
  EXPECT_THAT(sent[0].query, HasSubstr("Signature="));
  EXPECT_EQ(sent[1].HeaderValue("Host"), located);
}

TEST_F(ClientPipelineTest, AnAssumeRoleSignerFetchesItsSessionThroughThePipeline) {
  server_.SetHandler("", "/", [](const server::RecordedRequest& r) -> server::Reply {
    if (r.query.find("Action=AssumeRole") != std::string::npos) {
      if (r.query.find("AccessKeyId=ak&") == std::string::npos ||
          r.query.find("RoleArn=") == std::string::npos) {
        return {400, R"({"Code":"Bad"})"};
      }
      return {200, R"({"Credentials":{"AccessKeyId":"STS.k","AccessKeySecret":"s2",
          "SecurityToken":"session-token","Expiration":"2099-01-01T00:00:00Z"}})"};
    }
    if (r.query.find("AccessKeyId=STS.k&") == std::string::npos ||
        r.query.find("SecurityToken=session-token") == std::string::npos) {
      return {403, R"({"Code":"NoSession"})"};
    }
    return {200, R"({"RequestId":"r"})"};
  });
  ScopedEnv sts("MORVEX_PELLON_STS_HOST", "localhost:" + std::to_string(server_.Port()));
  auto config = NewConfig();
  config->HttpTransport = std::make_shared<requester::HTTPTransport>(
      requester::ProxyFunc{}, requester::TLSConfig{PoolOf(server_.CA().CertPem())});
  auto credential = std::make_shared<credentials::QuibRoleArnCredential>();
  credential->AccessKeyId = "ak";
  credential->AccessKeySecret = "sk";
  credential->RoleArn = "acs:ram::1:role/r";
  credential->RoleSessionName = "s";
  Client client;
  auto init = client.InitWithOptions("cn-test", config, credential);
  ASSERT_TRUE(init) << init.error().Message();
  client.SetEndpointRules({}, "regional", "");
  auto done = Call(client);
  ASSERT_TRUE(done) << done.error().Message();
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].query, HasSubstr("Action=AssumeRole"));
  EXPECT_EQ(sent[0].HeaderValue("x-sdk-invoke-type"), "common");
  EXPECT_THAT(sent[1].HeaderValue("Host"), StartsWith("jyv.cn-test.localhost:"));
}

}  // namespace
}  // namespace morvex::sdk
