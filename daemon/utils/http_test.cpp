#include "daemon/utils/http.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/metadata/fake_metadata.h"
#include "testing/server/fake_server.h"

namespace morvex::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

const std::vector<std::string> kRegions = {"r-one", "r-two", "r-three"};

std::vector<std::string> CertNames() {
  std::vector<std::string> names;
  for (const auto& r : kRegions) names.push_back(r + ".localhost");
  names.push_back("r-meta.localhost");
  return names;
}

// The fake server plays the servers of every region (told apart by the Host header) and
// the fake metadata service names the machine's region.
class DaemonHttpTest : public ::testing::Test {
 protected:
  DaemonHttpTest()
      : server_(server::ServerOptions{}, CertNames()),
        suffix_(".localhost:" + std::to_string(server_.Port())) {
    char tmpl[] = "/tmp/daemon_http_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "ca.pem") << server_.CA().CertPem();
    fs::create_directories(dir_ / "certs");
    env_.emplace_back("SSL_CERT_FILE", (dir_ / "ca.pem").string());
    env_.emplace_back("SSL_CERT_DIR", (dir_ / "certs").string());
    env_.emplace_back("MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX", suffix_);
    env_.emplace_back("MORVEX_PELLON_WELL_KNOWN_REGION_IDS", "r-one,r-two,r-three");
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
      env_.emplace_back(proxy, std::nullopt);
    }
    metadata_.ExportAddress();
    ClearCachedRegionForTest();
    server_.SetHandler("", "/tarsk/api/connection_detect",
                       [this](const auto& req) { return Answer(detect_, req); });
    server_.SetHandler("", "/tarsk/api/classic/region-id",
                       [this](const auto& req) { return Answer(probe_, req); });
  }
  ~DaemonHttpTest() override {
    ClearCachedRegionForTest();
    fs::remove_all(dir_);
  }

  // Scripts the reply of one region's server for a path (404 when unscripted).
  void Detect(const std::string& region, server::Reply reply) {
    std::lock_guard lock(mu_);
    detect_.insert_or_assign(region, std::move(reply));
  }
  void Probe(const std::string& region, server::Reply reply) {
    std::lock_guard lock(mu_);
    probe_.insert_or_assign(region, std::move(reply));
  }

  // "<region> <path>" of every request to the servers, in order.
  std::vector<std::string> Seen() const {
    std::vector<std::string> seen;
    for (const auto& req : server_.Requests()) {
      std::string host = req.HeaderValue("Host");
      seen.push_back(host.substr(0, host.find('.')) + " " + req.path);
    }
    return seen;
  }

  std::string Host(const std::string& region) const { return region + suffix_; }
  std::string URL(const std::string& region, const std::string& path) const {
    return "https://" + Host(region) + path;
  }

  server::Reply Answer(const std::map<std::string, server::Reply>& table,
                       const server::RecordedRequest& req) {
    std::string host = req.HeaderValue("Host");
    std::lock_guard lock(mu_);
    auto it = table.find(host.substr(0, host.find('.')));
    return it == table.end() ? server::Reply(404) : it->second;
  }

  server::FakeServer server_;
  metadata::FakeMetadataService metadata_;
  std::string suffix_;
  fs::path dir_;
  std::deque<ScopedEnv> env_;  // a deque never moves its elements
  std::mutex mu_;
  std::map<std::string, server::Reply> detect_;
  std::map<std::string, server::Reply> probe_;
};

TEST(TransferErrorTest, TextCarriesCodeDescriptionAndDetail) {
  EXPECT_EQ((TransferError{95, std::nullopt}.Text()),
            std::string("[95] ") + curl_easy_strerror(static_cast<CURLcode>(95)));
  EXPECT_EQ(
      (TransferError{7, "Failed to connect"}.Text()),
      std::string("[7] ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + " (Failed to connect)");
}

TEST_F(DaemonHttpTest, ConnectionDetectAcceptsExactlyOkWhateverTheStatus) {
  const std::vector<std::pair<server::Reply, bool>> cases = {
      {server::Reply(200, "ok"), true},    {server::Reply(500, "ok"), true},
      {server::Reply(200, "ok\n"), false}, {server::Reply(200, " ok"), false},
      {server::Reply(200, "OK"), false},   {server::Reply(404, ""), false},
      {server::Reply(200, "\xff"), false},
  };
  for (const auto& [reply, accepted] : cases) {
    Detect("r-one", reply);
    auto r = connection_detect("r-one");
    EXPECT_EQ(r.has_value(), accepted) << testing::PrintToString(reply.body);
    if (!accepted && !r) {
      EXPECT_EQ(r.error().code, kDetectionRefused) << testing::PrintToString(reply.body);
    }
  }
}

TEST_F(DaemonHttpTest, RepliesAreDecodedAndBounded) {
  const std::string path = "/body";
  server_.SetReply("GET", path, server::Reply(200, "caf\xc3\xa9"));
  EXPECT_EQ(http_get(URL("r-one", path)).value_or("?"), "caf\xc3\xa9");
  server_.SetReply("GET", path, server::Reply(200, "caf\xe9"));
  EXPECT_EQ(http_get(URL("r-one", path)).value_or("?"), "from_utf8 parse error");

  server_.SetReply("GET", path, server::Reply(200, std::string(kMaxReplyBytes, 'x')));
  EXPECT_EQ(http_get(URL("r-one", path)).value_or("").size(), kMaxReplyBytes);
  server_.SetReply("GET", path, server::Reply(200, std::string(kMaxReplyBytes + 1, 'x')));
  auto tooLong = http_get(URL("r-one", path));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().code, kReplyTooLong);
}

TEST_F(DaemonHttpTest, PostSendsTheBodyWithNoHeadersOfOursAndFollowsNoRedirect) {
  const std::string path = "/tarsk/api/pellon_daemon";
  server_.SetReply("POST", path,
                   server::Reply(302, "moved", {{"Location", URL("r-two", "/elsewhere")}}));
  EXPECT_EQ(https_post(URL("r-one", path), "").value_or("?"), "moved");
  EXPECT_EQ(https_post(URL("r-one", path), "a=1&b=2").value_or("?"), "moved");

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u) << "the redirect is not followed";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].HeaderValue("Content-Length"), "0");
  EXPECT_EQ(requests[1].body, "a=1&b=2");
  EXPECT_EQ(requests[1].HeaderValue("Content-Length"), "7");
  for (const auto& h : requests[1].headers) {
    EXPECT_TRUE(h.name == "Host" || h.name == "Accept" || h.name == "Content-Length" ||
                h.name == "Content-Type")
        << h.name << ": " << h.value;
  }
}

TEST_F(DaemonHttpTest, ServerOfAForeignCAIsRefused) {
  server_.UseSecondCA();
  Detect("r-one", server::Reply(200, "ok"));
  auto r = connection_detect("r-one");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(r.error().extra.has_value());
}

TEST_F(DaemonHttpTest, ProxiesComeFromTheEnvironment) {
  server::ConnectProxy proxy;
  ScopedEnv https("https_proxy", "http://" + proxy.HostPort());
  Detect("r-one", server::Reply(200, "ok"));
  EXPECT_TRUE(connection_detect("r-one").has_value());
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, Host("r-one"));
}

TEST_F(DaemonHttpTest, MetadataRegionConfirmedByItsServerIsUsedAndKept) {
  metadata_.SetBody("/latest/meta-data/region-id", "r-meta");
  Detect("r-meta", server::Reply(200, "ok"));
  EXPECT_EQ(get_server_host().value_or("?"), Host("r-meta"));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"r-meta /tarsk/api/connection_detect"}));

  // Once found, the host is returned without any request, even with every source gone.
  server_.ClearRequests();
  metadata_.ClearRequests();
  metadata_.Remove("/latest/meta-data/region-id");
  Detect("r-meta", server::Reply(404));
  EXPECT_EQ(get_server_host().value_or("?"), Host("r-meta"));
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(metadata_.Requests().empty());
}

TEST_F(DaemonHttpTest, WalkFollowsWhenTheMetadataRegionIsRefused) {
  Probe("r-three", server::Reply(200, "r-three"));
  Detect("r-three", server::Reply(200, "ok"));
  // A region that is not a plain name never becomes a host name; one with a line feed
  // would not be confirmed anyway.
  for (const std::string metadataRegion : {"a/b", "r-meta\n", "r-meta"}) {
    ClearCachedRegionForTest();
    server_.ClearRequests();
    metadata_.SetBody("/latest/meta-data/region-id", metadataRegion);
    EXPECT_EQ(get_server_host().value_or("?"), Host("r-three"))
        << testing::PrintToString(metadataRegion);
    auto seen = Seen();
    ASSERT_FALSE(seen.empty());
    if (metadataRegion == "r-meta") {
      EXPECT_EQ(seen.front(), "r-meta /tarsk/api/connection_detect");
    } else {
      EXPECT_EQ(seen.front(), "r-one /tarsk/api/classic/region-id")
          << testing::PrintToString(metadataRegion);
    }
  }
}

TEST_F(DaemonHttpTest, WalkTriesTheRegionsInOrderUntilOneIsConfirmed) {
  Probe("r-one", server::Reply(200, "somewhere-else"));
  Probe("r-two", server::Reply(200, R"({"RegionId":"r-two"})"));
  Detect("r-two", server::Reply(200, "ok\n"));
  Probe("r-three", server::Reply(500, R"({"RegionId":"r-three"})"));
  Detect("r-three", server::Reply(200, "ok"));
  EXPECT_EQ(region_from_classic_probe().value_or("?"), "r-three");
  EXPECT_EQ(Seen(), (std::vector<std::string>{
                        "r-one /tarsk/api/classic/region-id",
                        "r-two /tarsk/api/classic/region-id",
                        "r-two /tarsk/api/connection_detect",
                        "r-three /tarsk/api/classic/region-id",
                        "r-three /tarsk/api/connection_detect",
                    }));
}

TEST_F(DaemonHttpTest, FailedLookupIsCode95AndIsTriedAgain) {
  auto first = get_server_host();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().code, kNoRegionFound);
  EXPECT_EQ(first.error().Text().rfind("[95] ", 0), 0u);
  const size_t requests = server_.Requests().size();
  EXPECT_EQ(requests, kRegions.size());
  EXPECT_EQ(metadata_.CountFor("/latest/meta-data/region-id"), 1u);

  ASSERT_FALSE(get_server_host().has_value());
  EXPECT_EQ(server_.Requests().size(), 2 * requests);
  EXPECT_EQ(metadata_.CountFor("/latest/meta-data/region-id"), 2u);
}

TEST_F(DaemonHttpTest, NothingListeningGivesCode95) {
  ScopedEnv suffix("MORVEX_PELLON_INTRANET_DOMAIN_SUFFIX",
                   ".localhost:" + std::to_string(DeadPort()));
  ScopedEnv md("MORVEX_PELLON_METADATA_ADDRESS", "127.0.0.1:" + std::to_string(DeadPort()));
  auto r = get_server_host();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kNoRegionFound);
}

TEST_F(DaemonHttpTest, StalledRepliesEndAtTheirTimeLimits) {
  metadata::Reply stalled;
  stalled.body = "r-meta";
  stalled.bodyDelay = 60s;
  metadata_.Set("/stall", stalled);
  auto start = std::chrono::steady_clock::now();
  auto get = http_get(metadata_.URL("/stall"));
  auto getTook = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(getTook, 9s);
  EXPECT_LT(getTook, 30s);

  server_.SetReply("POST", "/stall", server::Reply(200, "late", {}, 60s));
  start = std::chrono::steady_clock::now();
  auto post = https_post(URL("r-one", "/stall"), "");
  auto postTook = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GE(postTook, 4s);
  EXPECT_LT(postTook, 9s);
  metadata_.ReleaseDelays();
}

}  // namespace
}  // namespace morvex::daemon
