#include "common/httpbase/httpbase.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/curl.h"
#include "base/settings.h"

namespace morvex::httpbase {
namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A reply body kept up to its limit.
struct Body {
  std::string text;
  std::size_t limit = 0;
  bool tooLong = false;
};

size_t AppendBody(char* data, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  size_t n = size * count;
  if (n > body->limit - body->text.size()) {
    body->tooLong = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, n);
  return n;
}

// Host (lower case) and port of an http(s) URL, or false when it does not parse.
bool HostAndPort(const std::string& url, std::string& host, std::string& port) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* h = nullptr;
  char* p = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_HOST, &h, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    host = h;
    port = p;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(h);
  curl_free(p);
  return ok;
}

// Whether url points at the instance metadata service. Its answers include instance
// credentials, so such a request never goes through a proxy.
bool IsMetadataURL(const std::string& url) {
  std::string host, port, mdHost, mdPort;
  if (!HostAndPort(url, host, port)) return false;
  if (!HostAndPort(settings::MetadataURL("/"), mdHost, mdPort)) return false;
  return host == mdHost && port == mdPort;
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

RequestOption WithHeaders(Headers headers) {
  return [headers = std::move(headers)](Request& req) {
    for (const auto& [name, value] : headers) req.headers[name] = value;
  };
}

RequestOption WithBodyLimit(std::size_t bytes) {
  return [bytes](Request& req) { req.bodyLimit = bytes; };
}

base::Error BodyTooLong(std::string_view url, std::size_t limit) {
  return base::Errorf("Get \"{}\": the reply's body is longer than {} bytes", url, limit);
}

RequestOption WithTimeoutInSeconds(int timeoutInSeconds) {
  return [timeoutInSeconds](Request& req) { req.timeoutInSeconds = timeoutInSeconds; };
}

base::Result<std::string> Get(const std::string& url, const std::vector<RequestOption>& options) {
  Request req;
  req.url = url;
  WithHeaders({{"User-Agent", UserAgentValue()}})(req);
  WithTimeoutInSeconds(5)(req);
  for (const auto& option : options) {
    if (option) option(req);
  }

  curl::EasyHandle h = curl::NewEasyHandle();
  if (!h) return base::Fail(base::Errorf("Get \"{}\": cannot create a request handle", url));
  curl_slist* rawList = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(rawList, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(rawList);
      return base::Fail(base::Errorf("Get \"{}\": out of memory", url));
    }
    rawList = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headerList(rawList);

  Body body;
  body.limit = req.bodyLimit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (req.timeoutInSeconds > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(req.timeoutInSeconds));
  }
  // Otherwise libcurl takes the proxy from the usual environment variables itself.
  if (IsMetadataURL(req.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (body.tooLong) return base::Fail(BodyTooLong(url, body.limit));
  if (rc != CURLE_OK && code == 0) {
    return base::Fail(
        base::Errorf("Get \"{}\": {}", url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  if (code > 400) return base::Fail(NewStatusCodeError(static_cast<int>(code)));
  // The status line and headers arrived but the body did not: an empty text, no error.
  if (rc != CURLE_OK) return std::string();
  return std::move(body.text);
}

}  // namespace morvex::httpbase
