#include "testing/server/fake_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace morvex::server {
namespace {

struct Response {
  long status = 0;
  std::string body;
  CURLcode rc = CURLE_OK;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One exchange with a plain libcurl handle (no project code), trusting caPem.
Response Fetch(const std::string& url, const std::string& caPem, const std::string& method = "GET",
               const std::string& body = "") {
  Response r;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: yes");
  curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  r.rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

TEST(FakeServerTest, ScriptsRepliesAndRecordsRequests) {
  FakeServer server;
  server.SetReply("", "/any", Reply(202, "any method"));
  server.SetReply("POST", "/any", Reply(201, "post wins"));
  server.SetHandler("GET", "/echo", [](const RecordedRequest& r) {
    return Reply(200, r.query + "|" + r.HeaderValue("x-test"), {{"X-Reply", "1"}});
  });

  EXPECT_EQ(Fetch(server.URL("/nothing"), server.CA().CertPem()).status, 404);
  auto any = Fetch(server.URL("/any"), server.CA().CertPem(), "PUT", "b");
  EXPECT_EQ(any.status, 202);
  EXPECT_EQ(any.body, "any method");
  auto post = Fetch(server.URL("/any"), server.CA().CertPem(), "POST", "payload");
  EXPECT_EQ(post.status, 201);
  auto echo = Fetch(server.URL("/echo?a=1&b=2"), server.CA().CertPem());
  EXPECT_EQ(echo.body, "a=1&b=2|yes");

  ASSERT_TRUE(server.WaitForRequests(4));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "/any");
  EXPECT_EQ(requests[2].body, "payload");
  EXPECT_EQ(requests[3].target, "/echo?a=1&b=2");
  EXPECT_EQ(requests[3].path, "/echo");
  EXPECT_TRUE(requests[3].HasHeader("X-TEST"));
  // A fresh handle each time: one TCP connection per request, numbered in order.
  EXPECT_EQ(requests[0].connectionId, 1u);
  EXPECT_EQ(requests[3].connectionId, 4u);
  EXPECT_EQ(server.ConnectionCount(), 4u);
  EXPECT_EQ(server.RequestsTo("/any").size(), 2u);
  server.ClearRequests();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(FakeServerTest, SecondCASignsNewConnections) {
  FakeServer server;
  server.SetReply("GET", "/x", Reply(200, "x"));
  EXPECT_EQ(Fetch(server.URL("/x"), server.CA().CertPem()).status, 200);
  server.UseSecondCA();
  EXPECT_EQ(Fetch(server.URL("/x"), server.CA().CertPem()).rc, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(server.WaitForFailedHandshakes(1));
  EXPECT_EQ(Fetch(server.URL("/x"), server.SecondCA().CertPem()).status, 200);
  server.UseFirstCA();
  EXPECT_EQ(Fetch(server.URL("/x"), server.CA().CertPem()).status, 200);
}

TEST(FakeServerTest, OnePortServesBothSchemesWhenAsked) {
  FakeServer both({.tls = true, .alsoPlain = true});
  both.SetReply("GET", "/b", Reply(200, "both"));
  const std::string plainURL = "http://" + both.HostPort() + "/b";
  EXPECT_EQ(Fetch(plainURL, "").body, "both");
  EXPECT_EQ(Fetch(both.URL("/b"), both.CA().CertPem()).body, "both");
  EXPECT_EQ(Fetch(plainURL, "").body, "both");
  auto requests = both.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].tls);
  EXPECT_TRUE(requests[1].tls);
  EXPECT_FALSE(requests[2].tls);
  EXPECT_EQ(both.FailedHandshakes(), 0u);

  // Without the option a TLS port refuses plain HTTP.
  FakeServer tlsOnly;
  tlsOnly.SetReply("GET", "/b", Reply(200, "tls"));
  EXPECT_NE(Fetch("http://" + tlsOnly.HostPort() + "/b", "").rc, CURLE_OK);
  EXPECT_TRUE(tlsOnly.Requests().empty());
  EXPECT_TRUE(tlsOnly.WaitForFailedHandshakes(1));
}

TEST(FakeServerTest, ListensOnLoopbackOnly) {
  EXPECT_THROW(FakeServer({.tls = false, .address = "0.0.0.0"}), std::runtime_error);
  FakeServer plain({.tls = false, .address = "127.0.0.3"});
  plain.SetReply("GET", "/p", Reply(200, "plain"));
  EXPECT_EQ(plain.URL("/p"), "http://127.0.0.3:" + std::to_string(plain.Port()) + "/p");
  EXPECT_EQ(Fetch(plain.URL("/p"), "").body, "plain");
}

}  // namespace
}  // namespace morvex::server
