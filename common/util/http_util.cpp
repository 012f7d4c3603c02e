#include "common/util/http_util.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "common/httpbase/status_code_error.h"
#include "common/log/log.h"
#include "common/requester/requester.h"

namespace morvex::util {
namespace {

constexpr int kDefaultTimeoutSecond = 5;
constexpr int kMaxRedirects = 10;

// Builds one attempt's request description on a transport.
using RequestBuilder =
    std::function<httputil::Request(std::shared_ptr<requester::HTTPTransport> transport)>;

// The URL actually sent for a GET: the base, "?", and the query items between the first and
// a second "?", each of which must hold "=".
base::Result<std::string> RebuildGetURL(const std::string& url) {
  size_t first = url.find('?');
  if (first == std::string::npos) return url;
  size_t second = url.find('?', first + 1);
  std::string_view query(url);
  query =
      query.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::string out = url.substr(0, first);
  char sep = '?';
  size_t pos = 0;
  while (true) {
    size_t amp = query.find('&', pos);
    std::string_view item =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (item.find('=') == std::string_view::npos) return base::Fail(ErrQueryParameter());
    out += sep;
    out += item;
    sep = '&';
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

bool IsPlainHttp(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  return url.size() >= kScheme.size() &&
         ::strncasecmp(url.data(), kScheme.data(), kScheme.size()) == 0;
}

// Sends the request; after a certificate failure, tries again with each growing root pool on
// a private copy of the transport, and installs the first pool that works.
base::Result<requester::HTTPResponse> SendWithCertificateRetry(const log::FieldLogger& entry,
                                                               const std::string& url,
                                                               const std::string& body,
                                                               const RequestBuilder& build) {
  const log::Logger& processLogger = log::GetLogger();
  auto transport = requester::GetHTTPTransport(entry);
  auto sent = build(transport).Send(url, body);
  if (sent) return sent;
  processLogger.Infoln(url, sent.error().Message());
  if (!requester::IsCertificateVerificationError(sent.error())) return sent;

  auto retried = requester::RetryWithRootCAs(
      entry, transport, sent.error(),
      [&](std::shared_ptr<requester::HTTPTransport> t) { return build(t).Send(url, body); });
  if (!retried) processLogger.Infoln(url, retried.error().Message());
  return retried;
}

// One GET or POST as the helpers send it.
httputil::TextReply Exchange(const std::string& method, const std::string& url,
                             const std::string& data, const std::string& contentType,
                             int timeoutSecond, bool noLog,
                             std::size_t bodyLimit = httpbase::kDefaultBodyLimit) {
  const log::Logger& processLogger = log::GetLogger();
  auto entry = processLogger.WithFields({{"url", url}, {"timeout", timeoutSecond}});

  std::string target = url;
  if (method == "GET") {
    auto rebuilt = RebuildGetURL(url);
    if (!rebuilt) return {"", rebuilt.error()};
    target = std::move(*rebuilt);
  }

  // Whatever header map comes back is used, also with an error (normally none then). The
  // extra headers can carry secrets, so they never go over plain http.
  requester::HttpHeaders extra;
  if (!IsPlainHttp(target)) extra = requester::GetExtraHTTPHeaders(entry).headers;
  RequestBuilder build = [&](std::shared_ptr<requester::HTTPTransport> transport) {
    if (method == "GET") {
      return httputil::NewGetReq(entry, std::move(transport), timeoutSecond, extra)
          .SetBodyLimit(bodyLimit);
    }
    return httputil::NewPostReq(entry, std::move(transport), contentType, timeoutSecond, extra)
        .SetBodyLimit(bodyLimit);
  };
  auto sent = SendWithCertificateRetry(entry, target, data, build);
  if (!sent) return {"", sent.error()};

  httputil::TextReply reply;
  // A body that failed to arrive whole counts as empty, not as an error.
  if (!sent->bodyError) reply.text = std::move(sent->body);
  if (sent->status > 400) reply.err = httpbase::NewStatusCodeError(sent->status);

  // Bodies can carry task output, keys and codes: only their sizes are written.
  std::string line = fmt::format("{} {} status {} response {} bytes", method, url, sent->status,
                                 reply.text.size());
  if (method == "POST") line += fmt::format(" request {} bytes", data.size());
  line += ' ';
  line += reply.err ? reply.err->Message() : std::string("<nil>");
  if (noLog) {
    processLogger.Debug(line);
  } else {
    processLogger.Info(line);
  }
  return reply;
}

// --- downloads ---

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The redirect target: location resolved against the URL that answered; only http(s).
base::Result<std::string> ResolveRedirect(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return base::Fail(base::Errorf("Get \"{}\": invalid redirect location", from));
  }
  char* scheme = nullptr;
  char* full = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK &&
      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https")) {
    out = full;
  }
  curl_free(scheme);
  curl_free(full);
  if (!out) return base::Fail(base::Errorf("Get \"{}\": unsupported protocol scheme", location));
  return *out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HeaderOf(const requester::HTTPResponse& resp, std::string_view name) {
  for (const auto& h : resp.headers) {
    if (h.name.size() == name.size() &&
        ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return "";
}

// Downloads url into filePath through a temporary file. Redirects are followed here, so that
// only the final reply's body reaches the file.
base::Result<void> Download(const base::Context& ctx, const std::string& url,
                            const std::string& filePath, bool only200, mode_t mode,
                            std::chrono::milliseconds idleTimeout = {}) {
  auto transport = GetHTTPTransport();
  auto tmp = base::AtomicFile::Create(filePath);
  if (!tmp) return base::Fail(tmp.error());

  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (auto cleared = tmp->Restart(); !cleared) return cleared;

    std::optional<base::Error> writeErr;
    requester::HTTPRequest req;
    req.method = "GET";
    req.url = current;
    req.followRedirects = false;
    req.stop = ctx.StopToken();
    req.idleTimeout = idleTimeout;
    if (ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.Deadline() -
                                                               base::Context::Clock::now());
      if (left.count() <= 0) return base::Fail(base::ErrDeadlineExceeded());
      req.timeout = left;
    }
    req.bodySink = [&writeErr, file = &*tmp](std::string_view piece) {
      auto written = file->Write(piece);
      if (!written) writeErr = written.error();
      return static_cast<bool>(written);
    };

    auto resp = transport->RoundTrip(req);
    if (!resp) return base::Fail(resp.error());
    if (writeErr) return base::Fail(*writeErr);
    if (resp->bodyError) return base::Fail(*resp->bodyError);

    std::string location = HeaderOf(*resp, "Location");
    if (IsRedirect(resp->status) && !location.empty()) {
      if (redirects + 1 >= kMaxRedirects) {
        return base::Fail(
            base::Errorf("Get \"{}\": stopped after {} redirects", current, kMaxRedirects));
      }
      auto next = ResolveRedirect(current, location);
      if (!next) return base::Fail(next.error());
      current = std::move(*next);
      continue;
    }
    bool ok = only200 ? resp->status == 200 : (resp->status >= 200 && resp->status <= 299);
    if (!ok) return base::Fail(httpbase::NewStatusCodeError(resp->status));
    return tmp->Commit(base::FileMode{mode, {}});
  }
}

}  // namespace

const base::Error& ErrQueryParameter() {
  static const base::Error err("query parameter error");
  return err;
}

std::shared_ptr<requester::HTTPTransport> GetHTTPTransport() {
  return requester::GetHTTPTransport(log::GetLogger());
}

httputil::TextReply HttpGetWithTimeout(const std::string& url, int timeoutSecond, bool noLog) {
  return Exchange("GET", url, "", "", timeoutSecond, noLog);
}

httputil::TextReply HttpPostWithTimeout(const std::string& url, const std::string& data,
                                        const std::string& contentType, int timeoutSecond,
                                        bool noLog, std::size_t bodyLimit) {
  return Exchange("POST", url, data, contentType, timeoutSecond, noLog, bodyLimit);
}

httputil::TextReply HttpGet(const std::string& url, std::size_t bodyLimit) {
  return Exchange("GET", url, "", "", kDefaultTimeoutSecond, false, bodyLimit);
}

httputil::TextReply HttpPost(const std::string& url, const std::string& data,
                             const std::string& contentType) {
  return HttpPostWithTimeout(url, data, contentType, kDefaultTimeoutSecond, false);
}

base::Result<void> HttpDownlod(const std::string& url, const std::string& filePath) {
  return Download(base::Context(), url, filePath, false, base::CreationMode());
}

base::Result<void> HttpDownloadContext(const base::Context& ctx, const std::string& url,
                                       const std::string& filePath) {
  return Download(ctx, url, filePath, false, base::CreationMode());
}

base::Result<void> HttpDownloadContext(const base::Context& ctx, const std::string& url,
                                       const std::string& filePath, mode_t mode) {
  return Download(ctx, url, filePath, false, mode);
}

base::Result<void> HttpDownloadWithTimeout(const std::string& url, const std::string& filePath,
                                           std::chrono::milliseconds timeout,
                                           std::chrono::milliseconds idleTimeout) {
  base::Context ctx = timeout.count() > 0 ? base::Context::WithTimeout(timeout) : base::Context();
  return Download(ctx, url, filePath, true, base::CreationMode(), idleTimeout);
}

}  // namespace morvex::util
