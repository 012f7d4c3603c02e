#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "common/requester/transport.h"
#include "sdk/auth/credentials/credentials.h"
#include "sdk/auth/signers/openssl_test_support.h"
#include "sdk/client.h"
#include "sdk/endpoints/endpoints.h"
#include "sdk/errors/errors.h"
#include "sdk/requests/requests.h"
#include "sdk/responses/responses.h"
#include "sdk/services/jyv/jyv.h"
#include "testing/doubles/scoped_env.h"
#include "testing/server/fake_server.h"
#include "testing/server/signature_check.h"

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

// The value of the query parameter of the request as received, or "".
std::string QueryValue(const server::RecordedRequest& r, std::string_view key) {
  for (auto& [k, v] : server::DecodeForm(r.query)) {
    if (k == key) return v;
  }
  return "";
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

  // A client of region cn-test with the regional rule and the credential, trusting the fake
  // server's CA; a test failure when it does not initialise.
  std::unique_ptr<Client> NewClientWith(std::shared_ptr<const credentials::Credential> credential) {
    auto config = NewConfig();
    config->HttpTransport = std::make_shared<requester::HTTPTransport>(
        requester::ProxyFunc{}, requester::TLSConfig{PoolOf(server_.CA().CertPem())});
    auto client = std::make_unique<Client>();
    auto init = client->InitWithOptions("cn-test", config, std::move(credential));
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

TEST_F(ClientPipelineTest, TheEndpointMapNamesTheHostOfItsRegion) {
  const std::string port = std::to_string(server_.Port());
  // The package's clients share one map until one is given another.
  Client a, b;
  services::jyv::SetEndpointDataToClient(a);
  services::jyv::SetEndpointDataToClient(b);
  ASSERT_NE(a.EndpointMap.Get(), nullptr);
  EXPECT_EQ(a.EndpointMap.Get(), b.EndpointMap.Get());
  services::jyv::SetClientProperty(a, "EndpointMap",
                                   std::map<std::string, std::string>{{"cn-test", "x"}});
  EXPECT_NE(a.EndpointMap.Get(), b.EndpointMap.Get());
  EXPECT_TRUE(b.EndpointMap.empty());

  struct Case {
    std::string region;  // of the map's one entry
    std::string network;
    std::string wantHost;
  } cases[] = {
      {"cn-test", "", "localhost"},
      {"cn-test", "public", "localhost"},
      {"cn-test", "vpc", "jyv-vpc.cn-test.localhost"},  // a network skips the map
      {"cn-other", "", "jyv.cn-test.localhost"},        // no entry: the rule
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    auto client = NewClient();
    client->Network = c.network;
    services::jyv::SetClientProperty(
        *client, "EndpointMap",
        std::map<std::string, std::string>{{c.region, "localhost:" + port}});
    auto done = Call(*client);
    ASSERT_TRUE(done) << c.network << ": " << done.error().Message();
    EXPECT_EQ(server_.Requests().at(0).HeaderValue("Host"), c.wantHost + ":" + port)
        << c.region << " " << c.network;
  }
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

TEST_F(ClientPipelineTest, RepliesAreKeptUpTo16MiB) {
  constexpr size_t kLimit = 16u << 20;
  const std::string head = R"({"RequestId":"r","Pad":")", tail = R"("})";
  struct Case {
    size_t size;
    bool kept;
  } cases[] = {{kLimit, true}, {kLimit + 1, false}};
  for (const auto& c : cases) {
    server_.ClearRequests();
    server_.SetReply("", "/",
                     {200, head + std::string(c.size - head.size() - tail.size(), 'p') + tail});
    auto client = NewClient(true, 3);
    auto request = GetParameter();
    responses::CommonResponse response;
    auto done = client->DoAction(*request, response);
    // Read once either way: a reply that is too long is not asked for again.
    EXPECT_EQ(server_.Requests().size(), 1u) << c.size;
    if (c.kept) {
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(response.GetHttpContentString().size(), c.size);
    } else {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().Message(),
                  HasSubstr("the reply's body is longer than 16777216 bytes"));
      EXPECT_THAT(done.error().Message(), ::testing::Not(HasSubstr("timed out")));
    }
  }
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

// The location service on the fake server, asked through the client's own pipeline, with
// the resolution cache on a fake clock.
class LocationThroughThePipelineTest : public ClientPipelineTest {
 protected:
  void SetUp() override {
    endpoints::ClearCacheForTest();
    endpoints::SetClockForTest(clock_);
    // The API calls themselves are answered on every path.
    server_.SetHandler("", "/", [this](const server::RecordedRequest& r) -> server::Reply {
      if (QueryValue(r, "Action") == "DescribeEndpoints") {
        ++located_;
        return {200, location_};
      }
      return {200, R"({"RequestId":"r"})"};
    });
  }
  void TearDown() override {
    endpoints::SetClockForTest(nullptr);
    endpoints::ClearCacheForTest();
    endpoints::SetEndpointTableForTest(endpoints::EndpointTableText());
  }

  // One call of a product without rules, resolved by the location service code "located".
  base::Result<void> CallLocated(const std::string& product) {
    auto client = NewClient();
    client->SetEndpointRules({}, "", "");
    auto request = std::make_unique<requests::RpcRequest>();
    request->InitWithApiInfo(product, "2019-06-01", "Describe", "located", "openAPI");
    responses::CommonResponse response;
    return client->DoAction(*request, response);
  }

  std::string Host() const { return "jyv-vpc.cn-test.localhost:" + std::to_string(server_.Port()); }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(1'800'000'000)));
  ScopedEnv location_host_{"MORVEX_PELLON_LOCATION_SERVICE_HOST",
                           "localhost:" + std::to_string(server_.Port())};
  std::string location_;
  int located_ = 0;
};

TEST_F(LocationThroughThePipelineTest, AFetchedHostServesForAnHour) {
  location_ = R"({"Endpoints":{"Endpoint":[{"Endpoint":")" + Host() + R"("}]},"Success":true})";
  ASSERT_TRUE(CallLocated("Located"));
  EXPECT_EQ(located_, 1);
  clock_->Advance(std::chrono::seconds(3600));
  ASSERT_TRUE(CallLocated("Located"));
  EXPECT_EQ(located_, 1);  // exactly an hour old: still served
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(CallLocated("Located"));
  EXPECT_EQ(located_, 2);  // 3601 s: asked again
  for (const auto& r : server_.Requests()) {
    if (QueryValue(r, "Action") == "Describe") {
      EXPECT_EQ(r.HeaderValue("Host"), Host());
    }
  }
}

TEST_F(LocationThroughThePipelineTest, AnswersWithoutAHostFallBackToTheTable) {
  endpoints::SetEndpointTableForTest(
      R"({"products":[{"code":"intable","regional_endpoints":[{"region":"cn-test","endpoint":")" +
      Host() + R"("}],"global_endpoint":""}]})");
  struct Case {
    const char* name;
    std::string body;
    bool originError;  // whether the answer's error is the unresolved call's origin
  } cases[] = {
      {"success false", R"({"Success":false,"Endpoints":{"Endpoint":[{"Endpoint":"x"}]}})", false},
      {"empty array", R"({"Success":true,"Endpoints":{"Endpoint":[]}})", false},
      {"bad JSON", "{not json", true},
  };
  for (const auto& c : cases) {
    location_ = c.body;
    endpoints::ClearCacheForTest();
    server_.ClearRequests();
    // Known to the table: its host, after the location service was asked.
    auto known = CallLocated("InTable");
    ASSERT_TRUE(known) << c.name << ": " << known.error().Message();
    ASSERT_EQ(server_.Requests().size(), 2u) << c.name;
    EXPECT_EQ(server_.Requests()[1].HeaderValue("Host"), Host()) << c.name;
    // Unknown to the table as well: nothing to call, and the answer's error as origin.
    auto unknown = CallLocated("Nowhere");
    ASSERT_FALSE(unknown) << c.name;
    const auto* ce = errors::AsClientError(unknown.error());
    ASSERT_NE(ce, nullptr) << c.name;
    EXPECT_EQ(ce->ErrorCode(), "SDK.CanNotResolveEndpoint") << c.name;
    EXPECT_EQ(ce->OriginError() != nullptr, c.originError) << c.name;
    EXPECT_EQ(server_.Requests().size(), 3u) << c.name;
  }
}

// An assume-role credential as the token tests use it.
std::shared_ptr<credentials::QuibRoleArnCredential> RoleArn() {
  auto credential = std::make_shared<credentials::QuibRoleArnCredential>();
  credential->AccessKeyId = "ak";
  credential->AccessKeySecret = "sk";
  credential->RoleArn = "acs:ram::1:role/r";
  credential->RoleSessionName = "s";
  return credential;
}

// A new RSA private key made by openssl in dir: its file and its PEM text.
std::pair<std::string, std::string> NewRsaKey(const testsupport::TempDir& dir, int bits) {
  const std::string file = dir.Path() + "/key.pem";
  testsupport::Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:" + std::to_string(bits), "-out", file});
  std::ifstream in(file);
  return {file,
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

TEST_F(ClientPipelineTest, AnAssumeRoleSignerFetchesItsSessionThroughThePipeline) {
  // The token request is signed with the access key, the call with the session it gave.
  server_.SetHandler("", "/", [](const server::RecordedRequest& r) -> server::Reply {
    const bool token = r.query.find("Action=AssumeRole") != std::string::npos;
    if (std::string bad = server::CheckRpcRequest(r, token ? "sk" : "s2"); !bad.empty()) {
      return {400, R"({"Code":"SignatureDoesNotMatch","Message":")" + bad + R"("})"};
    }
    if (token) {
      return {200, R"({"Credentials":{"AccessKeyId":"STS.k","AccessKeySecret":"s2",
          "SecurityToken":"session-token","Expiration":"2099-01-01T00:00:00Z"}})"};
    }
    if (QueryValue(r, "AccessKeyId") != "STS.k" ||
        QueryValue(r, "SecurityToken") != "session-token") {
      return {403, R"({"Code":"NoSession"})"};
    }
    return {200, R"({"RequestId":"r"})"};
  });
  ScopedEnv sts("MORVEX_PELLON_STS_HOST", "localhost:" + std::to_string(server_.Port()));
  auto client = NewClientWith(RoleArn());
  auto done = Call(*client);
  ASSERT_TRUE(done) << done.error().Message();
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(QueryValue(sent[0], "Action"), "AssumeRole");
  EXPECT_EQ(QueryValue(sent[0], "AccessKeyId"), "ak");
  EXPECT_EQ(QueryValue(sent[0], "RoleArn"), "acs:ram::1:role/r");
  EXPECT_EQ(QueryValue(sent[0], "DurationSeconds"), "3600");
  EXPECT_EQ(sent[0].HeaderValue("x-sdk-invoke-type"), "common");
  EXPECT_THAT(sent[0].HeaderValue("Host"), StartsWith("localhost:"));
  EXPECT_THAT(sent[1].HeaderValue("Host"), StartsWith("jyv.cn-test.localhost:"));
}

TEST_F(ClientPipelineTest, AKeyPairSignerSignsItsSessionRequestWithTheKey) {
  testsupport::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const auto [keyFile, pem] = NewRsaKey(dir, 2048);
  ASSERT_THAT(pem, HasSubstr("BEGIN PRIVATE KEY"));

  server_.SetHandler("", "/", [](const server::RecordedRequest& r) -> server::Reply {
    if (r.query.find("Action=GenerateSessionAccessKey") != std::string::npos) {
      return {200, R"({"SessionAccessKey":{"SessionAccessKeyId":"TMP.id",
          "SessionAccessKeySecret":"tsec"}})"};
    }
    if (std::string bad = server::CheckRpcRequest(r, "tsec"); !bad.empty()) {
      return {400, R"({"Code":"SignatureDoesNotMatch","Message":")" + bad + R"("})"};
    }
    return {200, R"({"RequestId":"r"})"};
  });
  ScopedEnv sts("MORVEX_PELLON_STS_KEY_PAIR_HOST", "localhost:" + std::to_string(server_.Port()));
  auto client = NewClientWith(
      std::make_shared<credentials::RsaKeyPairCredential>(testsupport::PemBody(pem), "pub-1", 0));
  auto done = Call(*client);
  ASSERT_TRUE(done) << done.error().Message();
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& token = sent[0];
  EXPECT_EQ(QueryValue(token, "Action"), "GenerateSessionAccessKey");
  EXPECT_EQ(QueryValue(token, "SignatureMethod"), "SHA256withRSA");
  EXPECT_EQ(QueryValue(token, "SignatureType"), "PRIVATEKEY");
  EXPECT_EQ(QueryValue(token, "AccessKeyId"), "pub-1");
  EXPECT_EQ(QueryValue(token, "PublicKeyId"), "pub-1");
  EXPECT_EQ(QueryValue(token, "DurationSeconds"), "3600");
  EXPECT_EQ(server::QueryKeyOrderError(token), "");
  EXPECT_TRUE(testsupport::OpensslVerifySha256(dir, keyFile, server::RpcStringToSign(token),
                                               server::RpcSignature(token)))
      << server::RpcStringToSign(token);
  // The same signature over another string does not verify.
  EXPECT_FALSE(testsupport::OpensslVerifySha256(dir, keyFile, server::RpcStringToSign(sent[1]),
                                                server::RpcSignature(token)));
  EXPECT_EQ(QueryValue(sent[1], "AccessKeyId"), "TMP.id");
  EXPECT_EQ(QueryValue(sent[1], "SecurityToken"), "");
}

TEST_F(ClientPipelineTest, TokenRepliesThatDoNotGiveASession) {
  struct Case {
    const char* name;
    bool keyPair;
    int status;
    std::string body;
    std::string error;  // a part of the call's error
  } cases[] = {
      {"no token", false, 200, R"({"Credentials":{"AccessKeyId":"i","AccessKeySecret":"s"}})",
       "the signer has no session credential"},
      {"no credentials", false, 200, R"({"RequestId":"r"})",
       "the signer has no session credential"},
      {"secret not a text", false, 200,
       R"({"Credentials":{"AccessKeyId":"i","AccessKeySecret":7,"SecurityToken":"t"}})",
       "refresh RoleArn sts token err, fail to get AccessKeySecret: "},
      {"not JSON", false, 200, "{", "refresh RoleArn sts token err, json.Unmarshal fail: "},
      {"201", false, 201, "{}", "refresh session token failed"},
      {"refused", false, 403, R"({"Code":"NoPermission","Message":"m","RequestId":"r"})",
       "NoPermission"},
      {"key pair: no secret", true, 200, R"({"SessionAccessKey":{"SessionAccessKeyId":"i"}})",
       "the signer has no session credential"},
      {"key pair: id null", true, 200,
       R"({"SessionAccessKey":{"SessionAccessKeyId":null,"SessionAccessKeySecret":"s"}})",
       "refresh KeyPair err, fail to get SessionAccessKeyId: "},
      {"key pair: not JSON", true, 200, "[", "refresh KeyPair err, json.Unmarshal fail: "},
      {"key pair: 202", true, 202, "{}", "refresh session AccessKey failed"},
  };
  ScopedEnv sts("MORVEX_PELLON_STS_HOST", "localhost:" + std::to_string(server_.Port()));
  ScopedEnv keyPair("MORVEX_PELLON_STS_KEY_PAIR_HOST",
                    "localhost:" + std::to_string(server_.Port()));
  // Any RSA key: the server does not check the key pair's signature here.
  testsupport::TempDir dir;
  const std::string pem = NewRsaKey(dir, 1024).second;
  for (const auto& c : cases) {
    server_.ClearRequests();
    server_.SetReply("", "/", {c.status, c.body});
    std::shared_ptr<const credentials::Credential> credential;
    if (c.keyPair) {
      credential =
          std::make_shared<credentials::RsaKeyPairCredential>(testsupport::PemBody(pem), "pub", 0);
    } else {
      credential = RoleArn();
    }
    auto client = NewClientWith(credential);
    auto done = Call(*client);
    ASSERT_FALSE(done) << c.name;
    EXPECT_THAT(done.error().Message(), HasSubstr(c.error)) << c.name;
    // Only the token request was sent; the call itself never was.
    EXPECT_EQ(server_.Requests().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace morvex::sdk
