#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/apiserver/apiserver.h"
#include "common/httpbase/status_code_error.h"
#include "common/httpbase/user_agent.h"
#include "testing/server/fake_server.h"

namespace morvex::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  size_t Count(std::string_view needle) const {
    std::string text = Text();
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
      ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class FixedCAProvider final : public requester::CACertificateProvider {
 public:
  FixedCAProvider(std::string name, base::Result<std::string> pem)
      : name_(std::move(name)), pem_(std::move(pem)) {}
  base::Result<std::string> CACertificate(const log::FieldLogger&, bool) override {
    ++calls;
    return pem_;
  }
  std::string Name() override { return name_; }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  base::Result<std::string> pem_;
};

// Each test starts as a new process would: no transport, no decided roots. The fake
// server's CA is what the root-certificate provider answers.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    logger_.SetOutput(writer_);
    caProvider_ = std::make_shared<FixedCAProvider>("TestCA", server_.CA().CertPem());
    requester::SetRootCAProviders({caProvider_});
  }
  void TearDown() override { requester::ResetForTest(); }

  server::FakeServer server_;
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  log::Logger logger_;
  std::shared_ptr<FixedCAProvider> caProvider_;
};

TEST_F(ServerTest, ConnectionDetectCases) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int wantStatusError;  // 0: none
    bool wantUnknown;
  };
  std::vector<Case> cases = {
      {"ok", 200, "ok", 0, false},
      {"ok with status 400", 400, "ok", 0, false},
      {"ok and a line feed", 200, "ok\n", 0, true},
      {"upper case", 200, "OK", 0, true},
      {"empty", 200, "", 0, true},
      {"ok with status 500", 500, "ok", 500, false},
      {"not found", 404, "404 page not found", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply("GET", "/tarsk/api/connection_detect", {c.status, c.body});
    auto result = ConnectionDetect(logger_, server_.HostPort());
    if (c.wantStatusError == 0 && !c.wantUnknown) {
      EXPECT_TRUE(result) << result.error().Message();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Is(errUnknownDetectionResponse()), c.wantUnknown);
    EXPECT_EQ(httpbase::StatusCodeOf(result.error()), c.wantStatusError);
  }
  EXPECT_EQ(errUnknownDetectionResponse().Message(), "Unknown connection detection response");
  // The detection carries no extra header, and the connection is reused throughout.
  auto requests = server_.RequestsTo("/tarsk/api/connection_detect");
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& r : requests) EXPECT_EQ(r.connectionId, requests[0].connectionId);
  EXPECT_EQ(requests[0].HeaderValue("User-Agent"), httpbase::UserAgentValue());
  EXPECT_EQ(server_.ConnectionCount(), 1u);
}

TEST_F(ServerTest, RepliesOverTheirLimitAreErrors) {
  // The detection answer is two letters: a long reply is not read whole.
  server_.SetReply("GET", "/tarsk/api/connection_detect",
                   {200, "ok" + std::string(httpbase::kShortBodyLimit, ' ')});
  auto detected = ConnectionDetect(logger_, server_.HostPort());
  ASSERT_FALSE(detected);
  EXPECT_FALSE(detected.error().Is(errUnknownDetectionResponse()));
  EXPECT_THAT(detected.error().Message(), HasSubstr("longer than 4096 bytes"));

  server_.SetReply("GET", "/big", {200, std::string(httpbase::kDefaultBodyLimit + 1, 'b')});
  auto big = HttpGetWithoutExtraHeader(logger_, server_.URL("/big"));
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.text, "");
  EXPECT_LT(writer_->Text().size(), 4096u) << "no reply text reaches the log";
}

TEST_F(ServerTest, ConnectionDetectOnADeadPortIsNotRetried) {
  uint16_t dead;
  {
    server::FakeServer gone;
    dead = gone.Port();
  }
  auto result = ConnectionDetect(logger_, "127.0.0.1:" + std::to_string(dead));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().Is(errUnknownDetectionResponse()));
  EXPECT_FALSE(requester::IsCertificateVerificationError(result.error()));
  // One ask to decide the shared roots; none for a retry.
  EXPECT_EQ(caProvider_->calls.load(), 1);
  EXPECT_EQ(writer_->Count("certificate error"), 0u);
  EXPECT_EQ(writer_->Count("Failed to send HTTP GET request"), 1u);
}

TEST_F(ServerTest, GetStatusRuleAndLogLine) {
  server_.SetReply("GET", "/tarsk/api/secret", {401, "token=abc123"});
  auto denied = HttpGetWithoutExtraHeader(logger_, server_.URL("/tarsk/api/secret"));
  EXPECT_EQ(denied.text, "token=abc123");
  ASSERT_TRUE(denied.err);
  EXPECT_EQ(httpbase::StatusCodeOf(*denied.err), 401);

  server_.SetReply("GET", "/tarsk/api/bad", {400, "bad request"});
  auto bad = HttpGetWithoutExtraHeader(logger_, server_.URL("/tarsk/api/bad"));
  EXPECT_EQ(bad.text, "bad request");
  EXPECT_FALSE(bad.err);

  std::string text = writer_->Text();
  EXPECT_THAT(text, HasSubstr("msg=\"HTTP GET Requested\""));
  EXPECT_THAT(text, HasSubstr("responseCode=401"));
  EXPECT_THAT(text, HasSubstr("responseContentLength=12"));
  EXPECT_THAT(text, HasSubstr("url=\"" + server_.URL("/tarsk/api/secret") + "\""));
  EXPECT_THAT(text, HasSubstr("error=\"unexpected HTTP(S) status code 401\""));
  // Reply bodies are never written to the log.
  EXPECT_THAT(text, Not(HasSubstr("abc123")));
}

TEST_F(ServerTest, HeadersSentByGetAndPost) {
  server_.SetReply("", "/tarsk/api/instance/register", {200, "{}"});
  const std::string url = server_.URL("/tarsk/api/instance/register");
  auto get = HttpGetWithSpecifiedHeader(logger_, url,
                                        {{"x-vyq-session-id", "sid"}, {"User-Agent", "mine/1"}});
  ASSERT_FALSE(get.err) << get.err->Message();
  auto text = HttpPostWithSpecifiedHeader(logger_, url, "plain body", "text", {{"X-A", "1"}});
  ASSERT_FALSE(text.err) << text.err->Message();
  auto json = HttpPostWithSpecifiedHeader(logger_, url, "{\"k\":1}", "", {});
  ASSERT_FALSE(json.err) << json.err->Message();

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].HeaderValue("X-Vyq-Session-Id"), "sid");
  EXPECT_EQ(requests[0].HeaderValue("User-Agent"), "mine/1");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(requests[0].HasHeader("Accept"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "plain body");
  EXPECT_EQ(requests[1].HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(requests[1].HeaderValue("User-Agent"), httpbase::UserAgentValue());
  EXPECT_EQ(requests[1].HeaderValue("X-A"), "1");
  EXPECT_EQ(requests[2].body, "{\"k\":1}");
  EXPECT_EQ(requests[2].HeaderValue("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(writer_->Count("HTTP POST Requested"), 2u);
}

TEST_F(ServerTest, RedirectToAnotherHostDropsTheCallersHeaders) {
  server::FakeServer other;
  caProvider_ =
      std::make_shared<FixedCAProvider>("BothCAs", server_.CA().CertPem() + other.CA().CertPem());
  requester::SetRootCAProviders({caProvider_});
  const std::string otherURL = "https://localhost:" + std::to_string(other.Port()) + "/final";
  server_.SetReply("GET", "/tarsk/api/moved", {302, "", {{"Location", otherURL}}});
  other.SetReply("GET", "/final", {200, "there"});
  auto reply = HttpGetWithSpecifiedHeader(logger_, server_.URL("/tarsk/api/moved"),
                                          {{"X-Vyq-Secret-Code", "s3"}});
  ASSERT_FALSE(reply.err) << reply.err->Message();
  EXPECT_EQ(reply.text, "there");
  EXPECT_EQ(server_.Requests().at(0).HeaderValue("X-Vyq-Secret-Code"), "s3");
  auto final = other.Requests().at(0);
  EXPECT_FALSE(final.HasHeader("X-Vyq-Secret-Code"));
  EXPECT_EQ(final.HeaderValue("User-Agent"), httpbase::UserAgentValue());
}

// The shared roots come from the first provider (the first CA), but the server presents a
// certificate of the second CA, which only the second provider supplies.
TEST_F(ServerTest, CertificateRetryFindsTheSecondPoolAndLaterRequestsDoNotRetry) {
  server_.UseSecondCA();
  auto first = std::make_shared<FixedCAProvider>("First", server_.CA().CertPem());
  auto second = std::make_shared<FixedCAProvider>("Second", server_.SecondCA().CertPem());
  requester::SetRootCAProviders({first, second});
  server_.SetReply("GET", "/tarsk/api/connection_detect", {200, "ok"});

  auto detected = ConnectionDetect(logger_, server_.HostPort());
  ASSERT_TRUE(detected) << detected.error().Message();
  EXPECT_EQ(writer_->Count("certificate error, reload certificates and retry"), 1u);
  EXPECT_EQ(writer_->Count("certificate updated"), 1u);
  // Rejected: the shared attempt and the retry with the first pool.
  EXPECT_TRUE(server_.WaitForFailedHandshakes(2));
  EXPECT_EQ(first->calls.load(), 2);   // decision, retry walk
  EXPECT_EQ(second->calls.load(), 1);  // retry walk only
  auto roots = requester::GetRootCAs(logger_);
  ASSERT_TRUE(roots);
  EXPECT_THAT(roots->PEM(), HasSubstr(server_.SecondCA().CertPem()));
  EXPECT_EQ(requester::GetHTTPTransport(logger_)->GetTLSConfig().roots, roots);

  for (int i = 0; i < 3; ++i) {
    auto again = ConnectionDetect(logger_, server_.HostPort());
    ASSERT_TRUE(again) << again.error().Message();
  }
  EXPECT_EQ(writer_->Count("certificate error"), 1u);
  EXPECT_EQ(server_.FailedHandshakes(), 2u);
  EXPECT_EQ(first->calls.load(), 2);
  EXPECT_EQ(second->calls.load(), 1);
  EXPECT_EQ(server_.RequestsTo("/tarsk/api/connection_detect").size(), 4u);
}

TEST_F(ServerTest, CertificateRetryThatNoPoolCuresKeepsTheSharedRoots) {
  server_.UseSecondCA();
  server_.SetReply("POST", "/tarsk/api/metrics", {200, "ok"});
  auto before = requester::GetRootCAs(logger_);
  auto reply =
      HttpPostWithSpecifiedHeader(logger_, server_.URL("/tarsk/api/metrics"), "{}", "", {});
  ASSERT_TRUE(reply.err);
  EXPECT_TRUE(requester::IsCertificateVerificationError(*reply.err)) << reply.err->Message();
  EXPECT_EQ(reply.text, "");
  EXPECT_EQ(writer_->Count("certificate error, reload certificates and retry"), 1u);
  EXPECT_EQ(writer_->Count("Failed to send HTTP POST request"), 1u);
  EXPECT_EQ(writer_->Count("certificate updated"), 0u);
  EXPECT_EQ(requester::GetRootCAs(logger_), before);
  EXPECT_EQ(requester::GetHTTPTransport(logger_)->GetTLSConfig().roots, before);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(HooksTest, SetAndReplace) {
  EXPECT_FALSE(LoadCheckQzuRegionFunc());
  SetCheckQzuRegionFunc(
      [](const log::FieldLogger&, const std::string& regionId, const std::string&) {
        return QzuRegionCheck{regionId + "-qzu", true};
      });
  log::Logger logger;
  auto check = LoadCheckQzuRegionFunc();
  ASSERT_TRUE(check);
  QzuRegionCheck result = check(logger, "cn-x", ".intranet");
  EXPECT_EQ(result.regionId, "cn-x-qzu");
  EXPECT_TRUE(result.isQzu);

  SetGetQzuHeadersFunc([](const log::FieldLogger&) {
    return requester::ExtraHeaders{{{"x-vyq-session-id", "1"}}, {}};
  });
  EXPECT_EQ(LoadGetQzuHeadersFunc()(logger).headers.at("x-vyq-session-id"), "1");

  // Readers racing a setter see one function or the other.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto f = LoadCheckQzuRegionFunc();
      if (f) {
        EXPECT_TRUE(f(logger, "r", "").isQzu);
      }
    }
  });
  for (int i = 0; i < 1000; ++i) {
    SetCheckQzuRegionFunc([](const log::FieldLogger&, const std::string& r, const std::string&) {
      return QzuRegionCheck{r, true};
    });
  }
  stop = true;
  reader.join();
  SetCheckQzuRegionFunc(nullptr);
  SetGetQzuHeadersFunc(nullptr);
  EXPECT_FALSE(LoadCheckQzuRegionFunc());
  EXPECT_FALSE(LoadGetQzuHeadersFunc());
}

}  // namespace
}  // namespace morvex::apiserver
