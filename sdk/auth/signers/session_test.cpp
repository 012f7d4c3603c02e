#include "sdk/auth/signers/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/util/timetool/timetool.h"
#include "sdk/errors/errors.h"
#include "testing/doubles/scoped_env.h"
#include "testing/metadata/fake_metadata.h"

namespace morvex::sdk::signers {
namespace {

using metadata::RoleCredentialsBody;
using metadata::RoleCredentialsPath;
using std::chrono::seconds;

const base::SystemTime kStart{std::chrono::seconds(1'714'552'200)};  // 2024-05-01T08:30:00Z

std::string At(base::Duration fromStart) {
  return timetool::ApiTimeFormat(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(kStart + fromStart));
}

using doubles::ScopedEnv;

class RoleSignerTest : public ::testing::Test {
 protected:
  RoleSignerTest() { md_.ExportAddress(); }
  std::shared_ptr<FyxQuibRoleSigner> NewSigner(std::string role = "EcsRole") {
    return std::make_shared<FyxQuibRoleSigner>(
        std::make_shared<credentials::FyxQuibRoleCredential>(role), clock_);
  }
  const std::string path_ = RoleCredentialsPath("EcsRole");
  metadata::FakeMetadataService md_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kStart);
};

TEST_F(RoleSignerTest, FetchesOnFirstUseAndAgainAfter95PercentOfTheLifetime) {
  md_.SetBody(path_, RoleCredentialsBody("id1", "sec1", "tok1", At(seconds(3600))));
  auto signer = NewSigner();
  EXPECT_FALSE(signer->GetSessionCredential());
  auto id = signer->GetAccessKeyId();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "id1");
  EXPECT_EQ(signer->GetExtraParam(),
            (std::map<std::string, std::string>{{"SecurityToken", "tok1"}}));
  EXPECT_EQ(signer->GetSessionCredential(), (SessionCredential{"id1", "sec1", "tok1"}));
  auto requests = md_.RequestsFor(path_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");

  md_.SetBody(path_, RoleCredentialsBody("id2", "sec2", "", At(seconds(7200))));
  clock_->Advance(seconds(3419));
  EXPECT_EQ(*signer->GetAccessKeyId(), "id1");
  EXPECT_EQ(md_.CountFor(path_), 1u);
  clock_->Advance(seconds(1));  // 3420 s = 0.95 x 3600
  auto sc = signer->GetSigningCredential();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->accessKeyId, "id2");
  EXPECT_EQ(md_.CountFor(path_), 2u);
  // An empty token sends no SecurityToken.
  EXPECT_TRUE(sc->extraParam.empty());
  EXPECT_EQ(*sc->sign("text", "&"), ShaHmac1("text", "sec2&"));
}

TEST_F(RoleSignerTest, RefusedAnswers) {
  struct Case {
    metadata::Reply reply;
    std::string error;  // empty: no error, but no credential to sign with
  };
  const Case cases[] = {
      {{200, RoleCredentialsBody("i", "s", "t", At(seconds(3600)), "Failed")},
       "refresh Fyx sts token err, Code is not Success"},
      {{200, R"({"AccessKeyId":"i"})"}, "refresh Fyx sts token err, Code is not Success"},
      {{200, R"({"Code":1})"}, "refresh Fyx sts token err, Code is not Success"},
      {{200, "not json"}, "refresh Fyx sts token err, json.Unmarshal fail: "},
      {{201, "made"}, "refresh Fyx sts token err, httpStatus: 201, message = made"},
      {{404, R"({"Code":"NotFound","Message":"no role"})"}, "ErrorCode: NotFound"},
      {{200, R"({"Code":"Success","AccessKeyId":5})"},
       "refresh Fyx sts token err, fail to get AccessKeyId: "},
      {{200, R"({"Code":"Success","AccessKeyId":"i","AccessKeySecret":"s","SecurityToken":"t"})"},
       ""},
      {{200, RoleCredentialsBody("i", "s", "t", "tomorrow")}, "tomorrow"},
  };
  for (const auto& c : cases) {
    md_.Set(path_, c.reply);
    auto signer = NewSigner();
    auto id = signer->GetAccessKeyId();
    ASSERT_FALSE(id) << c.reply.body;
    if (c.error.empty()) {
      EXPECT_NE(id.error().Message().find("no session credential"), std::string::npos);
    } else {
      EXPECT_NE(id.error().Message().find(c.error), std::string::npos) << id.error().Message();
    }
    EXPECT_FALSE(signer->GetSessionCredential()) << c.reply.body;
    EXPECT_FALSE(signer->GetSigningCredential()) << c.reply.body;
  }
  md_.Set(path_, {404, "gone"});
  auto err = NewSigner()->GetAccessKeyId().error();
  ASSERT_NE(errors::AsServerError(err), nullptr);
  EXPECT_EQ(errors::AsServerError(err)->HttpStatus(), 404);
}

// A refused renewal keeps the old credential and the next use asks again.
TEST_F(RoleSignerTest, ARefusedRenewalIsRetriedOnTheNextUse) {
  md_.SetBody(path_, RoleCredentialsBody("id1", "sec1", "tok1", At(seconds(1000))));
  auto signer = NewSigner();
  ASSERT_TRUE(signer->GetAccessKeyId());
  clock_->Advance(seconds(950));
  md_.SetBody(path_, R"({"Code":"Busy"})");
  EXPECT_FALSE(signer->GetAccessKeyId());
  EXPECT_EQ(signer->GetSessionCredential()->AccessKeyId, "id1");
  md_.SetBody(path_, RoleCredentialsBody("id2", "sec2", "tok2", At(seconds(5000))));
  EXPECT_EQ(*signer->GetAccessKeyId(), "id2");
  EXPECT_EQ(md_.CountFor(path_), 3u);
}

TEST_F(RoleSignerTest, GoesDirectAndEscapesTheRoleName) {
  // A proxy that does not exist: using it would fail the fetch.
  ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:9");
  ScopedEnv lower("http_proxy", "http://127.0.0.1:9");
  // The service sees the escaped name as one segment with no query (and decodes it).
  md_.SetBody(RoleCredentialsPath("a/b?c"), RoleCredentialsBody("i", "s", "t", At(seconds(3600))));
  auto id = NewSigner("a/b?c")->GetAccessKeyId();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "i");
}

TEST_F(RoleSignerTest, AHungServiceIsBounded) {
  md_.Set(path_,
          {200, RoleCredentialsBody("i", "s", "t", At(seconds(3600))), std::chrono::hours(1)});
  const auto start = std::chrono::steady_clock::now();
  auto id = NewSigner()->GetAccessKeyId();
  const auto took = std::chrono::steady_clock::now() - start;
  md_.ReleaseDelays();
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().Message().find("refresh Fyx sts token err: "), std::string::npos);
  EXPECT_LT(took, seconds(60));
}

TEST_F(RoleSignerTest, ThreadsShareOneSignerWithOneFetchAndConsistentPairs) {
  md_.Set(path_, {200, RoleCredentialsBody("id", "sec", "tok", At(seconds(3600))),
                  std::chrono::milliseconds(200)});
  auto signer = NewSigner();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto id = signer->GetAccessKeyId();
      if (id && *id == "id") ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(md_.CountFor(path_), 1u);

  // A lifetime of 0: every signing renews, and each snapshot pairs an id with its secret.
  std::vector<metadata::Reply> replies;
  for (int i = 0; i < 100; ++i) {
    replies.push_back({200, RoleCredentialsBody("id" + std::to_string(i), "sec" + std::to_string(i),
                                                "tok" + std::to_string(i), At(seconds(0)))});
  }
  md_.SetSequence(path_, replies);
  auto renewing = NewSigner();
  threads.clear();
  std::atomic<int> consistent{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto sc = renewing->GetSigningCredential();
        if (!sc) continue;
        const std::string n = sc->accessKeyId.substr(2);
        if (*sc->sign("s", "&") == ShaHmac1("s", "sec" + n + "&") &&
            sc->extraParam.at("SecurityToken") == "tok" + n) {
          ++consistent;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(consistent.load(), 80);
}

// --- token-service signers ---

struct Sent {
  std::string domain, product, version, apiName, scheme, signerName, signerKeyId;
  requests::Params query;
};

// A CommonApi that records what it is asked to send and answers with reply.
CommonApi Recording(std::vector<Sent>& sent, std::function<responses::CommonResponse()> reply) {
  return [&sent, reply](requests::CommonRequest& r,
                        Signer& s) -> base::Result<responses::CommonResponse> {
    sent.push_back({r.GetDomain(), r.Product, r.Version, r.ApiName, r.GetScheme(), s.GetName(),
                    s.GetAccessKeyId().value_or("?"), r.GetQueryParams()});
    return reply();
  };
}

responses::CommonResponse Reply(int status, std::string body) {
  requester::HTTPResponse http;
  http.status = status;
  http.body = std::move(body);
  responses::CommonResponse r;
  (void)r.parseFromHttpResponse(std::move(http));
  return r;
}

std::shared_ptr<credentials::QuibRoleArnCredential> RoleArn(int64_t expiration = 0) {
  auto c = std::make_shared<credentials::QuibRoleArnCredential>();
  c->AccessKeyId = "AK";
  c->AccessKeySecret = "SK";
  c->RoleArn = "acs:ram::1:role/r";
  c->RoleSessionExpiration = expiration;
  return c;
}

TEST(TokenSignerTest, SessionLifetimes) {
  auto clock = std::make_shared<base::FakeClock>(kStart);
  const std::pair<int64_t, int64_t> ok[] = {
      {0, 3600}, {-5, 3600}, {900, 900}, {3600, 3600}, {1800, 1800}};
  for (auto [asked, used] : ok) {
    auto r = NewQuibRoleArnSigner(RoleArn(asked), nullptr, clock);
    EXPECT_FALSE(r.err) << asked;
    EXPECT_EQ(std::dynamic_pointer_cast<QuibRoleArnSigner>(r.signer)->SessionExpiration(), used);
    auto k = NewSignerKeyPair(
        std::make_shared<credentials::RsaKeyPairCredential>("key", "pub", asked), nullptr, clock);
    EXPECT_FALSE(k.err) << asked;
  }
  for (int64_t bad : {899, 3601}) {
    auto r = NewQuibRoleArnSigner(RoleArn(bad), nullptr, clock);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.signer, nullptr);
    EXPECT_EQ(
        r.err->Message(),
        "[SDK.InvalidParam] Assume Role session duration should be in the range of 15min - 1Hr");
    auto k = NewSignerKeyPair(
        std::make_shared<credentials::RsaKeyPairCredential>("key", "pub", bad), nullptr, clock);
    ASSERT_TRUE(k.err);
    EXPECT_NE(k.signer, nullptr);
    EXPECT_EQ(k.err->Message(),
              "[SDK.InvalidParam] Key Pair session duration should be in the range of 15min - 1Hr");
  }
}

TEST(TokenSignerTest, AssumeRoleRequestAndReply) {
  ScopedEnv host("MORVEX_PELLON_STS_HOST", "sts.example.test");
  ScopedEnv regional("MORVEX_PELLON_STS_REGIONAL_HOST", "sts.<region_id>.example.test");
  auto clock = std::make_shared<base::FakeClock>(kStart);
  std::vector<Sent> sent;
  auto answer = Recording(sent, [] {
    return Reply(
        200,
        R"({"Credentials":{"AccessKeyId":"STS.id","AccessKeySecret":"ssec","SecurityToken":"stok"}})");
  });
  auto a = NewQuibRoleArnSigner(RoleArn(), answer, clock).signer;
  clock->Advance(std::chrono::microseconds(1));
  auto b = NewQuibRoleArnSigner(RoleArn(), answer, clock).signer;
  auto id = a->GetAccessKeyId();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "STS.id");
  EXPECT_EQ(a->GetExtraParam().at("SecurityToken"), "stok");
  ASSERT_TRUE(b->GetAccessKeyId());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].domain, "sts.example.test");
  EXPECT_EQ(sent[0].product, "Sts");
  EXPECT_EQ(sent[0].version, "2015-04-01");
  EXPECT_EQ(sent[0].apiName, "AssumeRole");
  EXPECT_EQ(sent[0].scheme, "HTTPS");
  EXPECT_EQ(sent[0].signerName, "HMAC-SHA1");
  EXPECT_EQ(sent[0].signerKeyId, "AK");
  EXPECT_EQ(sent[0].query.at("RoleArn"), "acs:ram::1:role/r");
  EXPECT_EQ(sent[0].query.at("DurationSeconds"), "3600");
  EXPECT_FALSE(sent[0].query.contains("Policy"));
  const std::string name = sent[0].query.at("RoleSessionName");
  EXPECT_EQ(name.rfind(std::string(kSessionNamePrefix), 0), 0u);
  EXPECT_NE(name, sent[1].query.at("RoleSessionName"));

  auto withRegion = RoleArn(900);
  withRegion->StsRegion = "cn-north_1";
  withRegion->Policy = "{}";
  withRegion->RoleSessionName = "mine";
  ASSERT_TRUE(NewQuibRoleArnSigner(withRegion, answer, clock).signer->GetAccessKeyId());
  EXPECT_EQ(sent.back().domain, "sts.cn-north_1.example.test");
  EXPECT_EQ(sent.back().query.at("Policy"), "{}");
  EXPECT_EQ(sent.back().query.at("RoleSessionName"), "mine");
  EXPECT_EQ(sent.back().query.at("DurationSeconds"), "900");
  withRegion->StsRegion = "evil.host/x";
  auto refused = NewQuibRoleArnSigner(withRegion, answer, clock).signer->GetAccessKeyId();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("invalid region id"), std::string::npos);
}

TEST(TokenSignerTest, TokenRepliesTakenApart) {
  struct Case {
    bool keyPair;
    int status;
    std::string body;
    std::string error;  // empty: no error and no session credential
  };
  const Case cases[] = {
      {false, 201, "{}", "refresh session token failed"},
      {false, 200, "{", "refresh RoleArn sts token err, json.Unmarshal fail: "},
      {false, 200, R"({"Credentials":{"AccessKeyId":"i","AccessKeySecret":7}})",
       "refresh RoleArn sts token err, fail to get AccessKeySecret: "},
      {false, 200, R"({"Credentials":{"AccessKeyId":"i","AccessKeySecret":"s"}})", ""},
      {false, 200, R"([1])", ""},
      {true, 202, "{}", "refresh session AccessKey failed"},
      {true, 200, "[", "refresh KeyPair err, json.Unmarshal fail: "},
      {true, 200, R"({"SessionAccessKey":{"SessionAccessKeyId":null}})",
       "refresh KeyPair err, fail to get SessionAccessKeyId: "},
      {true, 200, R"({"SessionAccessKey":{"SessionAccessKeyId":"i"}})", ""},
  };
  auto clock = std::make_shared<base::FakeClock>(kStart);
  for (const auto& c : cases) {
    std::vector<Sent> sent;
    auto api = Recording(sent, [&] { return Reply(c.status, c.body); });
    std::shared_ptr<Signer> signer =
        c.keyPair
            ? NewSignerKeyPair(std::make_shared<credentials::RsaKeyPairCredential>("k", "pub", 0),
                               api, clock)
                  .signer
            : NewQuibRoleArnSigner(RoleArn(), api, clock).signer;
    auto id = signer->GetAccessKeyId();
    ASSERT_FALSE(id) << c.body;
    EXPECT_NE(id.error().Message().find(c.error.empty() ? "no session credential" : c.error),
              std::string::npos)
        << id.error().Message();
  }
}

TEST(TokenSignerTest, KeyPairSignsItsRequestWithTheKeyPair) {
  ScopedEnv host("MORVEX_PELLON_STS_KEY_PAIR_HOST", "sts.kp.example.test");
  auto clock = std::make_shared<base::FakeClock>(kStart);
  std::vector<Sent> sent;
  auto api = Recording(sent, [] {
    return Reply(
        200,
        R"({"SessionAccessKey":{"SessionAccessKeyId":"TMP.id","SessionAccessKeySecret":"tsec"}})");
  });
  auto signer =
      NewSignerKeyPair(std::make_shared<credentials::RsaKeyPairCredential>("k", "pub-1", 1200), api,
                       clock)
          .signer;
  auto sc = signer->GetSigningCredential();
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->accessKeyId, "TMP.id");
  EXPECT_TRUE(sc->extraParam.empty());
  EXPECT_EQ(*sc->sign("x", "&"), ShaHmac1("x", "tsec&"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].domain, "sts.kp.example.test");
  EXPECT_EQ(sent[0].apiName, "GenerateSessionAccessKey");
  EXPECT_EQ(sent[0].signerName, "SHA256withRSA");
  EXPECT_EQ(sent[0].signerKeyId, "pub-1");
  EXPECT_EQ(sent[0].query,
            (requests::Params{{"DurationSeconds", "1200"}, {"PublicKeyId", "pub-1"}}));
  // Renewed only after 95 % of the requested lifetime.
  clock->Advance(seconds(1139));
  ASSERT_TRUE(signer->GetAccessKeyId());
  EXPECT_EQ(sent.size(), 1u);
  clock->Advance(seconds(1));
  ASSERT_TRUE(signer->GetAccessKeyId());
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace morvex::sdk::signers
