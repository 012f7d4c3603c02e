#include "package_installer/http_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "package_installer/net_test_support.h"
#include "package_installer/system_info.h"
#include "testing/server/fake_server.h"

namespace morvex::installer {
namespace {

using namespace testsupport;
using server::FakeServer;
using server::RecordedRequest;
using server::Reply;
using Clock = std::chrono::steady_clock;

// The requests of the installer against the fake server, with the server's CA as the
// installation's CA file.
class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLog::Get();
    tree_.WriteCA(server_.CA().CertPem());
  }
  void TearDown() override { HttpRequest::SetDownloadTimeoutForTest(0); }

  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(server_.Port()) + path;
  }

  InstallTree tree_;
  FakeServer server_;
};

// The index of the header in the request, or -1.
int HeaderIndex(const RecordedRequest& req, const std::string& name) {
  for (std::size_t i = 0; i < req.headers.size(); ++i) {
    if (req.headers[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(HttpRequestTest, EachOperationSendsItsHeadersInOrder) {
  FakeServer plain(server::ServerOptions{.tls = false});
  for (FakeServer* s : {&server_, &plain}) s->SetReply("", "/echo", Reply(200, "answer"));
  const std::string json = "application/json; charset=utf-8";
  const std::string ips = SystemInfo::GetAllIPs();
  const std::string agent = "linux/1.0.2.580";
  const std::string httpURL = plain.URL("/echo"), httpsURL = URL("/echo");
  struct Case {
    const char* name;
    std::function<bool(std::string&)> call;
    FakeServer* server;
    const char* method;
    std::string body;
    std::string contentType;  // "" : no header
    bool clientIP;
  } cases[] = {
      {"http get", [&](std::string& out) { return HttpRequest::http_request_get(httpURL, out); },
       &plain, "GET", "", json, false},
      {"http post",
       [&](std::string& out) { return HttpRequest::http_request_post(httpURL, "{\"a\":1}", out); },
       &plain, "POST", "{\"a\":1}", json, false},
      {"https get", [&](std::string& out) { return HttpRequest::https_request_get(httpsURL, out); },
       &server_, "GET", "", json, true},
      {"https post",
       [&](std::string& out) { return HttpRequest::https_request_post(httpsURL, "{}", out); },
       &server_, "POST", "{}", json, true},
      {"https post text",
       [&](std::string& out) {
         return HttpRequest::https_request_post_text(httpsURL, "plain words", out);
       },
       &server_, "POST", "plain words", "text/plain; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server->ClearRequests();
    std::string out = "old";
    ASSERT_TRUE(c.call(out));
    EXPECT_EQ(out, "answer");
    auto reqs = c.server->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& req = reqs[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.HeaderValue("Content-Type"), c.contentType);
    EXPECT_EQ(req.HeaderValue("Agent"), agent);
    int type = HeaderIndex(req, "Content-Type"), ip = HeaderIndex(req, "X-Client-IP"),
        ag = HeaderIndex(req, "Agent");
    if (c.clientIP && !ips.empty()) {
      EXPECT_EQ(req.HeaderValue("X-Client-IP"), ips);
      EXPECT_LT(type, ip);
      EXPECT_LT(ip, ag);
    } else {
      EXPECT_EQ(ip, -1);
      EXPECT_LT(type, ag);
    }
  }

  // A download sends none of them.
  for (FakeServer* s : {&server_, &plain}) {
    s->ClearRequests();
    std::string file = tree_ / "download";
    ASSERT_TRUE(HttpRequest::download_file(s->URL("/echo"), file));
    EXPECT_EQ(ReadText(file), "answer");
    auto reqs = s->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    for (const char* h : {"Content-Type", "X-Client-IP", "Agent"}) {
      EXPECT_FALSE(reqs[0].HasHeader(h)) << h;
    }
  }
}

TEST_F(HttpRequestTest, ErrorStatusesFailWithTheirLogLine) {
  server_.SetReply("GET", "/399", Reply(399, "fine"));
  server_.SetReply("GET", "/400", Reply(400, "bad"));
  std::string out = "old";
  EXPECT_TRUE(HttpRequest::https_request_get(URL("/399"), out));
  EXPECT_EQ(out, "fine");
  std::size_t mark = TestLog::Get().Mark();
  out = "old";
  EXPECT_FALSE(HttpRequest::https_request_get(URL("/400"), out));
  EXPECT_EQ(out, "") << "the body of an error status is not delivered, the output is set";
  EXPECT_NE(TestLog::Get().Since(mark).find(
                "ERROR [default] " + URL("/400") +
                " curl_easy_perform() failed: HTTP response code said error\n"),
            std::string::npos)
      << TestLog::Get().Since(mark);
}

// A reply body may hold kMaxReplySize bytes; one byte more fails the request with its log
// lines and delivers nothing. A download has no such bound.
TEST_F(HttpRequestTest, AReplyPastTheLimitFailsTheRequest) {
  const std::string full = "[" + std::string(kMaxReplySize - 2, ' ') + "]";
  server_.SetReply("POST", "/full", Reply(200, full));
  server_.SetReply("POST", "/over", Reply(200, full + " "));
  std::string out;
  EXPECT_TRUE(HttpRequest::https_request_post(URL("/full"), "{}", out));
  EXPECT_EQ(out.size(), kMaxReplySize);
  std::size_t mark = TestLog::Get().Mark();
  out = "old";
  EXPECT_FALSE(HttpRequest::https_request_post(URL("/over"), "{}", out));
  EXPECT_EQ(out, "");
  const std::string logged = TestLog::Get().Since(mark);
  EXPECT_NE(logged.find("ERROR [default] " + URL("/over") +
                        " curl_easy_perform() failed: Failed writing received data"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(URL("/over") + " reply is larger than 4194304 bytes"), std::string::npos)
      << logged;

  server_.SetReply("GET", "/big.zip", Reply(200, std::string(2 * kMaxReplySize, 'z')));
  const std::string file = tree_ / "big.zip";
  EXPECT_TRUE(HttpRequest::download_file(URL("/big.zip"), file));
  EXPECT_EQ(ReadText(file).size(), 2 * kMaxReplySize);
}

TEST_F(HttpRequestTest, AWrongContentTypeSendsNothing) {
  std::size_t mark = TestLog::Get().Mark();
  std::string out = "old";
  EXPECT_FALSE(HttpRequest::https_request(URL("/echo"), "", out, false, 2));
  EXPECT_EQ(out, "old");
  EXPECT_NE(TestLog::Get().Since(mark).find("Wrong Content-Type: 2\n"), std::string::npos);
  EXPECT_EQ(server_.ConnectionCount(), 0u);
}

TEST_F(HttpRequestTest, DownloadFollowsARedirectAndFailsOnAnErrorStatus) {
  server_.SetReply("GET", "/old", Reply(302, "", {{"Location", "/new"}}));
  server_.SetReply("GET", "/new", Reply(200, "package bytes"));
  std::string file = tree_ / "pkg.zip";
  ASSERT_TRUE(HttpRequest::download_file(URL("/old"), file));
  EXPECT_EQ(ReadText(file), "package bytes");
  EXPECT_EQ(server_.RequestsTo("/new").size(), 1u);

  // Only http and https, also for redirects.
  server_.SetReply("GET", "/to-file", Reply(302, "", {{"Location", "file:///etc/hostname"}}));
  EXPECT_FALSE(HttpRequest::download_file(URL("/to-file"), file));
  EXPECT_EQ(ReadText(file), "");
  std::string out;
  EXPECT_FALSE(HttpRequest::http_request_get("file:///etc/hostname", out));
  EXPECT_EQ(out, "");

  std::size_t mark = TestLog::Get().Mark();
  EXPECT_FALSE(HttpRequest::download_file(URL("/missing"), file));
  EXPECT_TRUE(Exists(file)) << "the file stays";
  EXPECT_NE(
      TestLog::Get().Since(mark).find("curl_easy_perform() failed: HTTP response code said error"),
      std::string::npos);
}

TEST_F(HttpRequestTest, DownloadFailsOnAShortWriteAndNeverWritesThroughALink) {
  server_.SetReply("GET", "/pkg", Reply(200, std::string(100000, 'x')));
  std::size_t mark = TestLog::Get().Mark();
  EXPECT_FALSE(HttpRequest::download_file(URL("/pkg"), "/dev/full"));
  EXPECT_NE(TestLog::Get().Since(mark).find("curl_easy_perform() failed: Failed writing"),
            std::string::npos)
      << TestLog::Get().Since(mark);

  std::string target = tree_ / "target", link = tree_ / "link";
  WriteText(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  server_.ClearRequests();
  EXPECT_FALSE(HttpRequest::download_file(URL("/pkg"), link));
  EXPECT_EQ(ReadText(target), "keep");
  EXPECT_EQ(server_.Requests().size(), 0u) << "nothing is asked for a file that cannot be opened";
}

TEST_F(HttpRequestTest, AProxyInTheEnvironmentIsNeverUsed) {
  server::ConnectProxy proxy;
  const std::string proxyURL = "http://" + proxy.HostPort();
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, proxyURL.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  server_.SetReply("GET", "/x", Reply(200, "direct"));

  // A bare handle takes the proxy from the environment: the test would see it.
  {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, URL("/x").c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, tree_.CAFile().c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_cleanup(c);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    proxy.ClearRequests();
  }

  FakeServer plain(server::ServerOptions{.tls = false});
  plain.SetReply("GET", "/x", Reply(200, "direct"));
  std::string out;
  EXPECT_TRUE(HttpRequest::https_request_get(URL("/x"), out));
  EXPECT_TRUE(HttpRequest::http_request_get(plain.URL("/x"), out));
  EXPECT_TRUE(HttpRequest::download_file(URL("/x"), tree_ / "f"));
  EXPECT_EQ(out, "direct");
  EXPECT_EQ(proxy.Requests().size(), 0u);
  for (const char* name : names) ::unsetenv(name);
}

TEST_F(HttpRequestTest, TimeLimits) {
  // A download that trickles past its total limit fails with what arrived left in the file.
  HttpRequest::SetDownloadTimeoutForTest(2);
  Reply slow(200, std::string(64 * 1024, 'p'));
  slow.trickleBytes = 1024;
  slow.trickleInterval = std::chrono::milliseconds(100);
  server_.SetReply("GET", "/slow", slow);
  std::string file = tree_ / "slow.zip";
  std::size_t mark = TestLog::Get().Mark();
  auto start = Clock::now();
  EXPECT_FALSE(HttpRequest::download_file(URL("/slow"), file));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "cut at the limit";
  std::string got = ReadText(file);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 64u * 1024);
  EXPECT_NE(TestLog::Get().Since(mark).find("curl_easy_perform() failed: Timeout was reached"),
            std::string::npos);

  // A request whose answer never comes ends at 5 s.
  server_.SetReply("GET", "/hang", Reply(200, "late", {}, std::chrono::seconds(60)));
  std::string out;
  start = Clock::now();
  EXPECT_FALSE(HttpRequest::https_request_get(URL("/hang"), out));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(HttpRequestTest, AMissingCAFileFailsEveryHttpsRequest) {
  server_.SetReply("GET", "/x", Reply(200, "x"));
  ASSERT_EQ(std::remove(tree_.CAFile().c_str()), 0);
  std::size_t mark = TestLog::Get().Mark();
  std::string out;
  EXPECT_FALSE(HttpRequest::https_request_get(URL("/x"), out));
  EXPECT_FALSE(HttpRequest::https_request_post(URL("/x"), "{}", out));
  EXPECT_FALSE(HttpRequest::download_file(URL("/x"), tree_ / "f"));
  std::string log = TestLog::Get().Since(mark);
  EXPECT_NE(log.find(URL("/x") + " curl_easy_perform() failed: Problem with the SSL CA cert"),
            std::string::npos)
      << log;
  EXPECT_EQ(server_.Requests().size(), 0u);
}

// The server presents a certificate of a second CA, which the system's store trusts in
// this case, the CA file does not: the request fails.
TEST_F(HttpRequestTest, OnlyTheCAFileIsTrusted) {
  if (!CanUnshare(CLONE_NEWNS)) GTEST_SKIP() << "needs a private mount namespace";
  std::string result = RunInChild(CLONE_NEWNS, [&] {
    InstallTree tree;
    FakeServer second;
    tree.WriteCA(second.CA().CertPem());
    second.UseSecondCA();
    second.SetReply("GET", "/x", Reply(200, "x"));
    const std::string secondPem = second.SecondCA().CertPem();
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, nullptr) != 0) {
      return std::string("mount failed");
    }
    WriteText("/etc/ssl/certs/ca-certificates.crt", secondPem);
    WriteText("/etc/ssl/certs/second.pem", secondPem);
    if (std::system("c_rehash /etc/ssl/certs >/dev/null 2>&1") != 0) return std::string("rehash");
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    ::setenv("SSL_CERT_DIR", "/etc/ssl/certs", 1);
    std::string url = "https://localhost:" + std::to_string(second.Port()) + "/x";
    // The store would accept the server.
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    CURLcode bare = curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::string out;
    bool ours = HttpRequest::https_request_get(url, out);
    bool download = HttpRequest::download_file(url, tree / "f");
    return std::string("store ") + (bare == CURLE_OK ? "accepts" : curl_easy_strerror(bare)) +
           ", request " + (ours ? "accepted" : "refused") + ", download " +
           (download ? "accepted" : "refused");
  });
  EXPECT_EQ(result, "store accepts, request refused, download refused");

  // Without the mount: the second CA's certificate is refused, the first CA's accepted.
  server_.SetReply("GET", "/x", Reply(200, "x"));
  server_.UseSecondCA();
  std::string out;
  std::size_t mark = TestLog::Get().Mark();
  EXPECT_FALSE(HttpRequest::https_request_get(URL("/x"), out));
  EXPECT_NE(TestLog::Get().Since(mark).find("SSL peer certificate or SSH remote key was not OK"),
            std::string::npos)
      << TestLog::Get().Since(mark);
  server_.UseFirstCA();
  EXPECT_TRUE(HttpRequest::https_request_get(URL("/x"), out));
}

TEST(UrlEncodeTest, PercentEncodesAllButTheUnreservedCharacters) {
  std::string out = "untouched";
  EXPECT_TRUE(HttpRequest::url_encode("", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(HttpRequest::url_encode("aZ09-._~ /?&=\xc3\xbc%", out));
  EXPECT_EQ(out, "aZ09-._~%20%2F%3F%26%3D%C3%BC%25");
}

}  // namespace
}  // namespace morvex::installer
