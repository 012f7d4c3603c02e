#include "common/requester/transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>

#include "base/curl.h"
#include "base/timemath.h"
#include "common/requester/url.h"

namespace morvex::requester {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30'000;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
constexpr long kFallbackDelayMs = 300;
constexpr long kExpectContinueMs = 1'000;
constexpr long kIdleTimeoutSeconds = 90;
constexpr size_t kMaxIdle = 100;
constexpr size_t kMaxIdlePerHost = 2;
constexpr int kMaxRedirects = 10;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The request's own connect limit, else the transport's.
long ConnectTimeoutMs(const HTTPRequest& req) {
  if (req.connectTimeout.count() <= 0) return kConnectTimeoutMs;
  return base::CastSaturated<std::chrono::duration<long, std::milli>>(req.connectTimeout).count();
}

// "Get", "Post": how exchange errors name the method.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 1; i < word.size(); ++i) {
    word[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
  }
  return word;
}

base::Error ExchangeError(const HTTPRequest& req, std::string_view url, std::string_view reason,
                          TransportError::Kind kind, int curlCode) {
  return base::Error::WithDetail(fmt::format("{} \"{}\": {}", MethodWord(req.method), url, reason),
                                 std::make_shared<TransportError>(kind, curlCode));
}

std::string IdleReason(const HTTPRequest& req) {
  return fmt::format("nothing received for {} ms", req.idleTimeout.count());
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// State of one curl_easy_perform.
struct Exchange {
  const HTTPRequest* req = nullptr;
  CURL* handle = nullptr;
  Clock::time_point start;
  int status = 0;
  bool headersDone = false;
  std::vector<HeaderField> headers;
  std::string body;
  bool sinkFailed = false;
  bool tooLong = false;
  bool canceled = false;
  bool handshakeTimedOut = false;
  bool idleTimedOut = false;
  // When the server last sent something (the start until it does).
  Clock::time_point lastByte;
  // The sockets libcurl opened for this exchange and the moment one of them was first
  // seen connected (libcurl's own connect time stays 0 until TLS is done).
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> tcpConnected;
};

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * count;
  if (ex->req->idleTimeout.count() > 0) ex->lastByte = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    ex->headers.clear();
    size_t sp = line.find(' ');
    ex->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (ex->status >= 200) ex->headersDone = true;
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      ex->headers.push_back({std::string(line.substr(0, colon)), std::string(value), false});
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  size_t n = size * count;
  if (ex->req->idleTimeout.count() > 0) ex->lastByte = Clock::now();
  if (ex->req->bodySink) {
    if (!ex->req->bodySink(std::string_view(data, n))) {
      ex->sinkFailed = true;
      return 0;
    }
    return n;
  }
  if (n > ex->req->bodyLimit - ex->body.size()) {
    ex->tooLong = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// Ends the exchange on a stop request, when the server has sent nothing for the request's
// idle limit, and when the TLS handshake (the time between the TCP connection and the start
// of the transfer) takes longer than its limit.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(userdata);
  if (ex->req->stop.stop_requested()) {
    ex->canceled = true;
    return 1;
  }
  const auto now = Clock::now();
  if (ex->req->idleTimeout.count() > 0 && now - ex->lastByte > ex->req->idleTimeout) {
    ex->idleTimedOut = true;
    return 1;
  }
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer != 0) return 0;
  if (!ex->tcpConnected) {
    curl_off_t connected = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected > 0) {
      ex->tcpConnected = ex->start + std::chrono::microseconds(connected);
    } else {
      for (curl_socket_t fd : ex->sockets) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          ex->tcpConnected = now;
          break;
        }
      }
    }
  }
  if (ex->tcpConnected && now - *ex->tcpConnected > kTLSHandshakeTimeout) {
    ex->handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

int OnSocketOpened(void* userdata, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(userdata)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Hands the connection's TLS context the certificate store of the exchange's pool.
CURLcode OnSSLContext(CURL*, void* sslContext, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The operating system's roots, read once per process; nullptr when they cannot be read
// (libcurl's own default bundle applies then).
const CertPool* SystemRootPool() {
  static const std::optional<CertPool> pool = []() -> std::optional<CertPool> {
    auto roots = CertPool::SystemRoots();
    if (!roots) return std::nullopt;
    return std::move(*roots);
  }();
  return pool ? &*pool : nullptr;
}

// curl's name for a proxy: a socks5 proxy resolves host names itself.
std::string CurlProxy(const std::string& proxy) {
  if (proxy.rfind("socks5://", 0) == 0) return "socks5h://" + proxy.substr(9);
  return proxy;
}

}  // namespace

bool IsCertificateVerificationError(const base::Error& err) {
  const auto* detail = err.As<TransportError>();
  return detail != nullptr && detail->GetKind() == TransportError::Kind::kCertificate;
}

// Idle easy handles, each holding at most one idle connection, keyed by what a connection
// is for (scheme, host, port, proxy, roots).
struct HTTPTransport::Pool {
  struct Idle {
    CURL* handle;
    std::string key;
    Clock::time_point since;
  };
  mutable std::mutex mu;
  std::list<Idle> idle;  // oldest first

  ~Pool() {
    for (auto& i : idle) curl_easy_cleanup(i.handle);
  }

  // Moves handles idle for too long into `out`.
  void PruneLocked(std::vector<CURL*>& out) {
    auto limit = Clock::now() - std::chrono::seconds(kIdleTimeoutSeconds);
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->since < limit) {
        out.push_back(it->handle);
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  CURL* Take(const std::string& key) {
    std::vector<CURL*> drop;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu);
      PruneLocked(drop);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key == key) {
          found = it->handle;
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (CURL* h : drop) curl_easy_cleanup(h);
    return found != nullptr ? found : curl_easy_init();
  }

  void Put(CURL* handle, std::string key) {
    std::vector<CURL*> drop;
    {
      std::lock_guard lock(mu);
      PruneLocked(drop);
      size_t sameKey = 0;
      for (const auto& i : idle) sameKey += i.key == key ? 1 : 0;
      if (sameKey >= kMaxIdlePerHost) {
        auto it =
            std::find_if(idle.begin(), idle.end(), [&](const Idle& i) { return i.key == key; });
        drop.push_back(it->handle);
        idle.erase(it);
      }
      if (idle.size() >= kMaxIdle) {
        drop.push_back(idle.front().handle);
        idle.pop_front();
      }
      idle.push_back({handle, std::move(key), Clock::now()});
    }
    for (CURL* h : drop) curl_easy_cleanup(h);
  }
};

HTTPTransport::HTTPTransport(ProxyFunc proxy, TLSConfig tls)
    : proxy_(std::move(proxy)), tls_(std::move(tls)), pool_(std::make_unique<Pool>()) {
  curl::InitCurlOnce();
}

HTTPTransport::~HTTPTransport() = default;

std::shared_ptr<HTTPTransport> HTTPTransport::Clone() const {
  return std::make_shared<HTTPTransport>(proxy_, GetTLSConfig());
}

void HTTPTransport::SetTLSConfig(TLSConfig tls) {
  std::lock_guard lock(tlsMu_);
  tls_ = std::move(tls);
}

TLSConfig HTTPTransport::GetTLSConfig() const {
  std::lock_guard lock(tlsMu_);
  return tls_;
}

size_t HTTPTransport::IdleConnections() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

base::Result<HTTPResponse> HTTPTransport::RoundTrip(const HTTPRequest& request) const {
  for (const auto& h : request.headers) {
    if (!ValidHeaderName(h.name)) {
      return base::Fail(ExchangeError(request, request.url,
                                      fmt::format("invalid header field name {:?}", h.name),
                                      TransportError::Kind::kInvalidRequest, 0));
    }
    if (!ValidHeaderValue(h.value)) {
      return base::Fail(ExchangeError(request, request.url,
                                      fmt::format("invalid header field value for {:?}", h.name),
                                      TransportError::Kind::kInvalidRequest, 0));
    }
  }
  std::optional<URLParts> original = ParseURL(request.url);
  if (!original || (original->scheme != "http" && original->scheme != "https")) {
    return base::Fail(ExchangeError(request, request.url,
                                    "unsupported protocol scheme or malformed URL",
                                    TransportError::Kind::kInvalidRequest, 0));
  }

  const auto start = Clock::now();
  const bool limited = request.timeout.count() > 0;
  const auto deadline =
      base::AddSaturated(start, base::CastSaturated<Clock::duration>(request.timeout));

  std::string method = request.method;
  std::string url = request.url;
  const std::string* body = &request.body;
  const std::string empty;
  bool dropSensitive = false;

  for (int redirects = 0;; ++redirects) {
    long timeoutMs = 0;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return base::Fail(ExchangeError(request, url, "request timed out",
                                        TransportError::Kind::kTimeout, CURLE_OPERATION_TIMEDOUT));
      }
      // A long has 32 bits on some targets: a limit of more than 24.8 days holds there.
      timeoutMs = base::CastSaturated<std::chrono::duration<long, std::milli>>(left).count();
    }

    TLSConfig tls = GetTLSConfig();
    std::optional<std::string> proxy;
    if (request.proxy) {
      if (!request.proxy->empty()) proxy = *request.proxy;
    } else if (proxy_) {
      proxy = proxy_(url);
    }
    std::optional<URLParts> parts = ParseURL(url);
    std::string key = fmt::format("{}://{}:{}|{}|{}|{}{}", parts->scheme, parts->host, parts->port,
                                  proxy.value_or(""), static_cast<const void*>(tls.roots.get()),
                                  request.insecureSkipVerify ? "insecure" : "verified",
                                  request.http1Only ? "|h1" : "");

    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    for (const auto& h : request.headers) {
      if (dropSensitive && h.sensitive) continue;
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headerList(list);

    CURL* h = pool_->Take(key);
    if (h == nullptr) {
      return base::Fail(ExchangeError(request, url, "cannot create a request handle",
                                      TransportError::Kind::kOther, CURLE_OUT_OF_MEMORY));
    }
    curl_easy_reset(h);
    Exchange ex;
    ex.req = &request;
    ex.handle = h;
    ex.start = Clock::now();
    ex.lastByte = ex.start;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string curlProxy = proxy ? CurlProxy(*proxy) : std::string();

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      if (method == "POST" || !body->empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(
        h, CURLOPT_HTTP_VERSION,
        static_cast<long>(request.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs(request));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kFallbackDelayMs);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.insecureSkipVerify ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.insecureSkipVerify ? 0L : 2L);
    // The pool goes to TLS as a ready certificate store, so a new connection does not parse
    // the whole bundle again. Only the pool is trusted: no file or directory besides it.
    const CertPool* trusted = tls.roots ? tls.roots.get() : SystemRootPool();
    x509_store_st* store = trusted != nullptr ? trusted->Store() : nullptr;
    if (store != nullptr &&
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext) == CURLE_OK) {
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else if (tls.roots) {
      std::string pem = tls.roots->PEM();
      curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // Set explicitly, so that no proxy variable of the environment applies.
    curl_easy_setopt(h, CURLOPT_PROXY, curlProxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);

    CURLcode rc = curl_easy_perform(h);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    std::string next = location != nullptr ? location : "";
    // Drop the references to this call's memory before the handle is shared again.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    pool_->Put(h, std::move(key));

    if (rc != CURLE_OK && !ex.headersDone) {
      TransportError::Kind kind = TransportError::Kind::kOther;
      std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        kind = TransportError::Kind::kCertificate;
      } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        kind = TransportError::Kind::kTimeout;
      } else if (ex.canceled) {
        kind = TransportError::Kind::kCanceled;
        reason = "context canceled";
      } else if (ex.handshakeTimedOut) {
        kind = TransportError::Kind::kTimeout;
        reason = "TLS handshake timeout";
      } else if (ex.idleTimedOut) {
        kind = TransportError::Kind::kTimeout;
        reason = IdleReason(request);
      }
      return base::Fail(ExchangeError(request, url, reason, kind, rc));
    }

    if (ex.tooLong) {
      return base::Fail(ExchangeError(
          request, url, fmt::format("the reply's body is longer than {} bytes", request.bodyLimit),
          TransportError::Kind::kBodyTooLong, rc));
    }
    HTTPResponse resp;
    resp.status = ex.status;
    resp.headers = std::move(ex.headers);
    resp.url = url;
    if (rc != CURLE_OK) {
      std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      TransportError::Kind kind = TransportError::Kind::kOther;
      if (ex.canceled) {
        reason = "context canceled";
        kind = TransportError::Kind::kCanceled;
      } else if (ex.idleTimedOut) {
        reason = IdleReason(request);
        kind = TransportError::Kind::kTimeout;
      }
      if (ex.sinkFailed) reason = "writing the body failed";
      resp.bodyError = ExchangeError(request, url, reason, kind, rc);
      return resp;
    }

    bool redirect = ex.status == 301 || ex.status == 302 || ex.status == 303 || ex.status == 307 ||
                    ex.status == 308;
    if (!request.followRedirects || !redirect || next.empty()) {
      resp.body = std::move(ex.body);
      return resp;
    }
    // Like the usual HTTP clients: the tenth redirect is not followed.
    if (redirects + 1 >= kMaxRedirects) {
      return base::Fail(ExchangeError(request, url,
                                      fmt::format("stopped after {} redirects", kMaxRedirects),
                                      TransportError::Kind::kTooManyRedirects, 0));
    }
    std::optional<URLParts> target = ParseURL(next);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      return base::Fail(ExchangeError(request, next, "unsupported protocol scheme",
                                      TransportError::Kind::kInvalidRequest, 0));
    }
    // Headers chosen for the original server stay with it.
    if (target->host != original->host ||
        (original->scheme == "https" && target->scheme == "http")) {
      dropSensitive = true;
    }
    if (ex.status == 301 || ex.status == 302 || ex.status == 303) {
      if (method != "GET" && method != "HEAD") {
        method = "GET";
        body = &empty;
      }
    }
    url = std::move(next);
  }
}

}  // namespace morvex::requester
