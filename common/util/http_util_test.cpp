#include "common/util/http_util.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>

#include "common/httpbase/status_code_error.h"
#include "common/httpbase/user_agent.h"
#include "common/requester/requester.h"
#include "common/util/call_api.h"
#include "common/util/http_test_support.h"
#include "common/util/instance_facts.h"
#include "testing/server/fake_server.h"

namespace morvex::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FixedCAProvider;
using testsupport::FixedServerProvider;
using testsupport::MemoryWriter;

// Each test starts as a new process would: no transport, no decided roots, no selected
// server provider. The root-certificate provider answers the fake server's CA.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requester::ResetForTest();
    ResetInstanceFactsForTest();
    log::GetLogger().SetOutput(writer_);
    ca_ = std::make_shared<FixedCAProvider>("TestCA", server_.CA().CertPem());
    requester::SetRootCAProviders({ca_});
  }
  void TearDown() override { requester::ResetForTest(); }

  // Selects a server provider that carries these extra headers.
  void SelectProvider(requester::HttpHeaders headers) {
    requester::SetAPIServerProviders(
        {std::make_shared<FixedServerProvider>(server_.HostPort(), std::move(headers))});
    ASSERT_TRUE(requester::GetServerDomain(log::GetLogger()));
  }

  // The headers this side chose, in the order sent (those libcurl adds left out).
  static std::vector<std::string> ChosenHeaders(const server::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers) {
      if (h.name == "Host" || h.name == "Content-Length") continue;
      out.push_back(h.name + ": " + h.value);
    }
    return out;
  }

  server::FakeServer server_;
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  std::shared_ptr<FixedCAProvider> ca_;
};

TEST_F(HttpTest, HeaderOrderAndContentTypes) {
  const std::string ua = "User-Agent: " + httpbase::UserAgentValue();
  struct Case {
    const char* name;
    bool post;
    std::string contentType;
    bool withProvider;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"get", false, "", false, {"Content-Type: application/x-www-form-urlencoded", ua}},
      {"post text", true, "text", false, {"Content-Type: text/plain; charset=utf-8", ua}},
      {"post empty", true, "", false, {"Content-Type: application/json; charset=utf-8", ua}},
      {"post other", true, "Text", false, {"Content-Type: application/json; charset=utf-8", ua}},
      // The provider's headers replace the built-in ones where they stand; on POST the
      // content type still wins.
      {"get with extra headers",
       false,
       "",
       true,
       {"Content-Type: x/extra", "User-Agent: custom/1", "X-Vyq-Token: t1"}},
      {"post with extra headers",
       true,
       "text",
       true,
       {"Content-Type: text/plain; charset=utf-8", "User-Agent: custom/1", "X-Vyq-Token: t1"}},
  };
  server_.SetReply("", "/h", {200, "ok"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requester::ResetForTest();
    requester::SetRootCAProviders({ca_});
    if (c.withProvider) {
      SelectProvider(
          {{"user-agent", "custom/1"}, {"content-type", "x/extra"}, {"x-vyq-token", "t1"}});
    }
    server_.ClearRequests();
    auto reply = c.post ? HttpPost(server_.URL("/h"), "{\"a\":1}", c.contentType)
                        : HttpGet(server_.URL("/h"));
    EXPECT_FALSE(reply.err);
    EXPECT_EQ(reply.text, "ok");
    auto requests = server_.RequestsTo("/h");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.post ? "POST" : "GET");
    EXPECT_EQ(ChosenHeaders(requests[0]), c.want);
    if (c.post) {
      EXPECT_EQ(requests[0].body, "{\"a\":1}");
    }
  }
}

// The provider's extra headers can carry secrets: on plain http neither helper sends them,
// on https both do.
TEST_F(HttpTest, ExtraHeadersNeverGoOverPlainHttp) {
  server::FakeServer both({.tls = true, .alsoPlain = true});
  both.SetReply("", "/h", {200, "ok"});
  requester::SetAPIServerProviders({std::make_shared<FixedServerProvider>(
      both.HostPort(), requester::HttpHeaders{{"x-vyq-token", "secret"}})});
  ASSERT_TRUE(requester::GetServerDomain(log::GetLogger()));
  requester::SetRootCAProviders({std::make_shared<FixedCAProvider>("TestCA", both.CA().CertPem())});
  for (const std::string scheme : {"http://", "HTTP://", "https://"}) {
    SCOPED_TRACE(scheme);
    both.ClearRequests();
    const std::string url = scheme + both.HostPort() + "/h";
    EXPECT_FALSE(HttpGetWithTimeout(url, 5, false).err);
    EXPECT_FALSE(HttpPostWithTimeout(url, "{}", "", 5, false).err);
    auto requests = both.RequestsTo("/h");
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      EXPECT_EQ(r.tls, scheme == "https://");
      EXPECT_EQ(r.HasHeader("X-Vyq-Token"), scheme == "https://") << r.method;
    }
  }
}

TEST_F(HttpTest, StatusRule) {
  struct Case {
    int status;
    int wantStatusError;
  };
  std::vector<Case> cases = {{200, 0}, {400, 0}, {401, 401}, {404, 404}, {500, 500}};
  for (const auto& c : cases) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.status << (post ? " POST" : " GET"));
      server_.SetReply("", "/s", {c.status, "body " + std::to_string(c.status)});
      auto reply = post ? HttpPostWithTimeout(server_.URL("/s"), "x", "text", 5, false)
                        : HttpGetWithTimeout(server_.URL("/s"), 5, false);
      // The body comes back with the status error too.
      EXPECT_EQ(reply.text, "body " + std::to_string(c.status));
      if (c.wantStatusError == 0) {
        EXPECT_FALSE(reply.err);
      } else {
        ASSERT_TRUE(reply.err);
        EXPECT_EQ(httpbase::StatusCodeOf(*reply.err), c.wantStatusError);
        EXPECT_EQ(reply.err->Message(),
                  "unexpected HTTP(S) status code " + std::to_string(c.wantStatusError));
      }
    }
  }
}

TEST_F(HttpTest, GetQueryRebuild) {
  struct Case {
    std::string query;     // after the path
    std::string wantSent;  // the target the server reads; "" = nothing sent
  };
  std::vector<Case> cases = {
      {"", "/q"},
      {"?a=1&b=2", "/q?a=1&b=2"},
      // A value keeps everything after its first "=" (base64 padding, tokens).
      {"?token=abc==&sig=x=y", "/q?token=abc==&sig=x=y"},
      {"?a=&b=2", "/q?a=&b=2"},
      // Anything after a second "?" is dropped.
      {"?a=1?b=2", "/q?a=1"},
      {"?", ""},
      {"?a=1&b", ""},
      {"?a=1&&b=2", ""},
      {"?a", ""},
  };
  server_.SetReply("GET", "/q", {200, "ok"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    server_.ClearRequests();
    auto reply = HttpGet(server_.URL("/q") + c.query);
    if (c.wantSent.empty()) {
      ASSERT_TRUE(reply.err);
      EXPECT_TRUE(reply.err->Is(ErrQueryParameter()));
      EXPECT_EQ(reply.err->Message(), "query parameter error");
      EXPECT_TRUE(server_.Requests().empty());
      continue;
    }
    EXPECT_FALSE(reply.err);
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.wantSent);
  }
}

TEST_F(HttpTest, LogLinesCarrySizesNeverBodies) {
  server_.SetReply("POST", "/task", {401, "reply-secret-123"});
  auto reply = HttpPost(server_.URL("/task"), "request-secret-456", "");
  ASSERT_TRUE(reply.err);
  std::string text = writer_->Text();
  EXPECT_THAT(text, HasSubstr("POST " + server_.URL("/task") +
                              " status 401 response 16 bytes request 18 bytes "
                              "unexpected HTTP(S) status code 401"));
  EXPECT_THAT(text, Not(HasSubstr("reply-secret-123")));
  EXPECT_THAT(text, Not(HasSubstr("request-secret-456")));

  // With noLog the exchange is written at debug level only, so not at the default level.
  writer_->Clear();
  server_.SetReply("GET", "/quiet", {200, "fine"});
  auto quiet = HttpGetWithTimeout(server_.URL("/quiet"), 5, true);
  EXPECT_FALSE(quiet.err);
  EXPECT_EQ(writer_->Count("/quiet"), 0u);
  auto loud = HttpGetWithTimeout(server_.URL("/quiet"), 5, false);
  EXPECT_EQ(writer_->Count("GET " + server_.URL("/quiet") + " status 200 response 4 bytes <nil>"),
            1u);
}

TEST_F(HttpTest, CertificateRetryFindsTheSecondProvidersRoot) {
  auto second = std::make_shared<FixedCAProvider>("SecondCA", server_.SecondCA().CertPem());
  requester::SetRootCAProviders({ca_, second});
  server_.UseSecondCA();
  server_.SetReply("", "/c", {200, "ok"});

  auto reply = HttpGet(server_.URL("/c"));
  ASSERT_FALSE(reply.err) << reply.err->Message();
  EXPECT_EQ(reply.text, "ok");
  EXPECT_EQ(writer_->Count("certificate error, reload certificates and retry"), 1u);
  EXPECT_EQ(writer_->Count("certificate updated"), 1u);
  // The first attempt and the pool of the first provider alone were refused.
  EXPECT_EQ(server_.FailedHandshakes(), 2u);
  EXPECT_EQ(second->calls.load(), 1);

  // Later requests trust the pool that worked, without another retry.
  auto again = HttpPost(server_.URL("/c"), "", "");
  EXPECT_FALSE(again.err);
  EXPECT_EQ(server_.FailedHandshakes(), 2u);
  EXPECT_EQ(writer_->Count("certificate error"), 1u);
}

TEST_F(HttpTest, CertificateRetryWithoutACuringPoolFails) {
  server_.UseSecondCA();
  auto reply = HttpGet(server_.URL("/c"));
  ASSERT_TRUE(reply.err);
  EXPECT_TRUE(requester::IsCertificateVerificationError(*reply.err));
  EXPECT_EQ(reply.text, "");
  // The first failure and the retry's failure are each logged with the URL.
  EXPECT_EQ(writer_->Count("msg=\"" + server_.URL("/c") + " "), 2u);
  EXPECT_EQ(writer_->Count("certificate updated"), 0u);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, ConnectionRefusedIsNotRetried) {
  uint16_t dead;
  {
    server::FakeServer gone;
    dead = gone.Port();
  }
  auto reply = HttpGet("https://127.0.0.1:" + std::to_string(dead) + "/x");
  ASSERT_TRUE(reply.err);
  EXPECT_EQ(httpbase::StatusCodeOf(*reply.err), 0);
  EXPECT_EQ(writer_->Count("certificate error"), 0u);
}

// --- downloads ---

class DownloadTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    char tmpl[] = "/tmp/download_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    target_ = dir_ + "/file.bin";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    HttpTest::TearDown();
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string dir_;
  std::string target_;
};

using DownloadFunc =
    std::function<base::Result<void>(const std::string& url, const std::string& path)>;

std::vector<std::pair<std::string, DownloadFunc>> AllDownloads() {
  return {
      {"HttpDownlod", [](auto& url, auto& path) { return HttpDownlod(url, path); }},
      {"HttpDownloadContext",
       [](auto& url, auto& path) { return HttpDownloadContext(base::Context(), url, path); }},
      {"HttpDownloadWithTimeout",
       [](auto& url, auto& path) {
         return HttpDownloadWithTimeout(url, path, std::chrono::seconds(30));
       }},
  };
}

TEST_F(DownloadTest, WritesTheBodyWithTheUsualModeAndNoHeadersOfOurs) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  server_.SetReply("GET", "/pkg.zip", {200, big});
  SelectProvider({{"X-Vyq-Token", "t1"}});
  mode_t old = ::umask(027);
  for (const auto& [name, download] : AllDownloads()) {
    SCOPED_TRACE(name);
    ::unlink(target_.c_str());
    server_.ClearRequests();
    auto done = download(server_.URL("/pkg.zip"), target_);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(Read(target_), big);
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_THAT(DirEntries(), ElementsAre("file.bin"));
    auto requests = server_.RequestsTo("/pkg.zip");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].HasHeader("User-Agent"));
    EXPECT_FALSE(requests[0].HasHeader("X-Vyq-Token"));
  }
  ::umask(old);
}

TEST_F(DownloadTest, AGivenModeReplacesTheUsualOne) {
  server_.SetReply("GET", "/pkg.zip", {200, "private"});
  Write(target_, "placeholder");
  ::chmod(target_.c_str(), 0644);
  auto done = HttpDownloadContext(base::Context(), server_.URL("/pkg.zip"), target_, 0600);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Read(target_), "private");
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(DirEntries(), ElementsAre("file.bin"));
}

TEST_F(DownloadTest, StatusRuleLeavesNoFileBehind) {
  struct Case {
    int status;
    bool okForAny2xx;   // HttpDownlod, HttpDownloadContext
    bool okFor200Only;  // HttpDownloadWithTimeout
  };
  std::vector<Case> cases = {
      {200, true, true},   {201, true, false},  {204, true, false},
      {400, false, false}, {404, false, false}, {500, false, false},
  };
  for (const auto& c : cases) {
    server_.SetReply("GET", "/f", {c.status, c.status == 204 ? "" : "page"});
    for (const auto& [name, download] : AllDownloads()) {
      SCOPED_TRACE(testing::Message() << name << " " << c.status);
      ::unlink(target_.c_str());
      bool wantOk = name == "HttpDownloadWithTimeout" ? c.okFor200Only : c.okForAny2xx;
      auto done = download(server_.URL("/f"), target_);
      if (wantOk) {
        EXPECT_TRUE(done);
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_EQ(httpbase::StatusCodeOf(done.error()), c.status);
      EXPECT_TRUE(DirEntries().empty());
    }
  }
}

TEST_F(DownloadTest, FailureKeepsAnExistingFileUntouched) {
  Write(target_, "previous");
  server_.SetReply("GET", "/missing", {404, "404 page not found"});
  for (const auto& [name, download] : AllDownloads()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(download(server_.URL("/missing"), target_));
    EXPECT_EQ(Read(target_), "previous");
    EXPECT_THAT(DirEntries(), ElementsAre("file.bin"));
  }
}

TEST_F(DownloadTest, LinkAtThePathIsReplacedNotFollowed) {
  std::string victim = dir_ + "/victim";
  Write(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), target_.c_str()), 0);
  server_.SetReply("GET", "/f", {200, "new content"});
  ASSERT_TRUE(HttpDownlod(server_.URL("/f"), target_));
  EXPECT_EQ(Read(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(target_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read(target_), "new content");
}

TEST_F(DownloadTest, RedirectsKeepOnlyTheFinalBody) {
  server_.SetReply("GET", "/start", {302, "redirect page", {{"Location", "/middle"}}});
  server_.SetReply("GET", "/middle", {301, "moved page", {{"Location", server_.URL("/final")}}});
  server_.SetReply("GET", "/final", {200, "final body"});
  for (const auto& [name, download] : AllDownloads()) {
    SCOPED_TRACE(name);
    ::unlink(target_.c_str());
    ASSERT_TRUE(download(server_.URL("/start"), target_));
    EXPECT_EQ(Read(target_), "final body");
  }
  server_.SetReply("GET", "/loop", {302, "", {{"Location", "/loop"}}});
  auto looped = HttpDownlod(server_.URL("/loop"), target_ + ".2");
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().Message(), HasSubstr("stopped after 10 redirects"));
}

TEST_F(DownloadTest, CancellationAndTimeOutLeaveNoFile) {
  server_.SetReply("GET", "/slow", {200, "late", {}, std::chrono::seconds(5)});

  std::stop_source stopped;
  stopped.request_stop();
  auto canceled =
      HttpDownloadContext(base::Context(stopped.get_token()), server_.URL("/slow"), target_);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled()));

  auto expired = HttpDownloadContext(
      base::Context::WithDeadline(base::Context::Clock::now() - std::chrono::seconds(1)),
      server_.URL("/slow"), target_);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(base::ErrDeadlineExceeded()));

  auto timedOut =
      HttpDownloadWithTimeout(server_.URL("/slow"), target_, std::chrono::milliseconds(200));
  ASSERT_FALSE(timedOut);
  auto* detail = timedOut.error().As<requester::TransportError>();
  ASSERT_NE(detail, nullptr) << timedOut.error().Message();
  EXPECT_EQ(detail->GetKind(), requester::TransportError::Kind::kTimeout);
  EXPECT_TRUE(DirEntries().empty());
}

// The idle limit ends a download that stalls, before its head or inside its body, and
// lets a slow one that keeps sending run past the limit.
TEST_F(DownloadTest, IdleLimitEndsOnlyAStalledDownload) {
  using std::chrono::milliseconds;
  server::Reply stalledBody(200, "stalled");
  stalledBody.trickleInterval = std::chrono::seconds(5);
  server_.SetReply("GET", "/stalled-body", stalledBody);
  server_.SetReply("GET", "/stalled-head", {200, "late", {}, std::chrono::seconds(5)});
  for (const char* path : {"/stalled-body", "/stalled-head"}) {
    SCOPED_TRACE(path);
    auto done =
        HttpDownloadWithTimeout(server_.URL(path), target_, milliseconds(0), milliseconds(1000));
    ASSERT_FALSE(done);
    auto* detail = done.error().As<requester::TransportError>();
    ASSERT_NE(detail, nullptr) << done.error().Message();
    EXPECT_EQ(detail->GetKind(), requester::TransportError::Kind::kTimeout);
    EXPECT_THAT(done.error().Message(), testing::HasSubstr("nothing received for 1000 ms"));
    EXPECT_TRUE(DirEntries().empty());
  }

  server::Reply slow(200, "abcdef");
  slow.trickleInterval = milliseconds(300);
  server_.SetReply("GET", "/slow", slow);
  auto done =
      HttpDownloadWithTimeout(server_.URL("/slow"), target_, milliseconds(0), milliseconds(1000));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Read(target_), "abcdef");
}

TEST_F(DownloadTest, UnwritableDirectoryIsAnError) {
  server_.SetReply("GET", "/f", {200, "x"});
  auto done = HttpDownlod(server_.URL("/f"), dir_ + "/no/such/dir/file");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Errno(), ENOENT);
}

// --- API calls ---

struct Reply {
  std::string code;
  int count = 0;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("code", &Reply::code),
                           jsonutil::Field("count", &Reply::count));
  }
};

TEST_F(HttpTest, CallApiGetEncodesParameters) {
  // Keys in another letter case still name the fields.
  server_.SetReply("GET", "/api", {200, R"({"Code":"200","COUNT":3})"});
  nlohmann::json params = {{"name", "a b=c&d"}, {"n", 5}, {"ok", true}};
  Reply reply;
  auto called = CallApi("GET", server_.URL("/api"), params, reply, 10, false);
  ASSERT_TRUE(called) << called.error().Message();
  EXPECT_EQ(reply.code, "200");
  EXPECT_EQ(reply.count, 3);
  auto requests = server_.RequestsTo("/api");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "n=5&name=a%20b%3Dc%26d&ok=true");

  // No parameters: the URL as it stands.
  server_.ClearRequests();
  nlohmann::json raw;
  ASSERT_TRUE(CallApi("GET", server_.URL("/api"), nlohmann::json::object(), raw, 10, false));
  EXPECT_EQ(server_.RequestsTo("/api").at(0).target, "/api");
  EXPECT_EQ(raw["COUNT"], 3);
}

TEST_F(HttpTest, CallApiPostAndItsFailures) {
  server_.SetReply("POST", "/api", {200, R"({"code":"200","count":1})"});
  nlohmann::json params = {{"zeta", "z"}, {"alpha", {{"nested", 1}}}};
  Reply reply;
  ASSERT_TRUE(CallApi("POST", server_.URL("/api"), params, reply, 10, true));
  auto requests = server_.RequestsTo("/api");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"alpha":{"nested":1},"zeta":"z"})");
  EXPECT_EQ(requests[0].HeaderValue("Content-Type"), "application/json; charset=utf-8");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"not json", 200, "<html>oops</html>", "invalid json response: <html>oops</html>"},
      {"status", 500, R"({"code":"500"})", "unexpected HTTP(S) status code 500"},
      {"record does not decode", 200, R"({"code":7})",
       "cannot decode number 7 into text field \"code\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetReply("POST", "/api", {c.status, c.body});
    Reply r{"kept", 9};
    auto called = CallApi("POST", server_.URL("/api"), params, r, 10, false);
    ASSERT_FALSE(called);
    EXPECT_EQ(r.code, "kept");
    if (!c.wantError.empty()) {
      EXPECT_EQ(called.error().Message(), c.wantError);
    }
  }
  EXPECT_EQ(writer_->Count("Failed to invoke api request"), 1u);
  EXPECT_EQ(writer_->Count("Invalid json response"), 1u);
  EXPECT_EQ(writer_->Count("oops"), 0u);

  // Parameters that cannot be written as JSON are not sent.
  server_.ClearRequests();
  nlohmann::json bad = {{"k", std::string("\xff\xfe")}};
  nlohmann::json out;
  EXPECT_FALSE(CallApi("POST", server_.URL("/api"), bad, out, 10, false));
  EXPECT_EQ(writer_->Count("marshal error"), 1u);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace morvex::util
