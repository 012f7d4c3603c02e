#include "daemon/utils/http.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/curl.h"
#include "base/settings.h"
#include "base/utf8.h"

namespace morvex::daemon {
namespace {

constexpr long kGetTimeoutMs = 10'000;
constexpr long kPostTimeoutMs = 5'000;

constexpr std::array<const char*, 6> kUsualCAFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem"};
constexpr std::array<const char*, 3> kUsualCADirs = {"/etc/ssl/certs", "/etc/pki/tls/certs",
                                                     "/system/etc/security/cacerts"};

template <std::size_t N>
std::optional<std::string> Locate(const char* envName, const std::array<const char*, N>& usual,
                                  bool wantDir) {
  if (const char* named = std::getenv(envName); named != nullptr && *named != '\0') return named;
  for (const char* path : usual) {
    struct stat st {};
    if (::stat(path, &st) == 0 && (wantDir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
      return path;
    }
  }
  return std::nullopt;
}

struct Reply {
  std::string body;
};

size_t Collect(char* data, size_t size, size_t count, void* userdata) {
  auto* reply = static_cast<Reply*>(userdata);
  const size_t n = size * count;
  // Returning less than was given makes libcurl stop with its write error.
  if (n > kMaxReplyBytes - reply->body.size()) return 0;
  reply->body.append(data, n);
  return n;
}

struct Upload {
  std::string_view rest;
};

size_t Supply(char* buffer, size_t size, size_t count, void* userdata) {
  auto* upload = static_cast<Upload*>(userdata);
  const size_t n = std::min(size * count, upload->rest.size());
  upload->rest.copy(buffer, n);
  upload->rest.remove_prefix(n);
  return n;
}

TransferError Failure(CURLcode code, const char* errorBuffer) {
  TransferError err{static_cast<int>(code), std::nullopt};
  if (errorBuffer != nullptr && *errorBuffer != '\0') err.extra = errorBuffer;
  return err;
}

// One transfer on a fresh handle; post carries the body of a POST.
TransferResult<std::string> Transfer(const std::string& url, long timeoutMs,
                                     const std::string_view* post) {
  curl::EasyHandle handle = curl::NewEasyHandle();
  if (!handle) return tl::unexpected(TransferError{CURLE_FAILED_INIT, std::nullopt});
  CURL* h = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  if (CURLcode c = curl_easy_setopt(h, CURLOPT_URL, url.c_str()); c != CURLE_OK) {
    return tl::unexpected(Failure(c, errorBuffer));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (auto file = Locate("SSL_CERT_FILE", kUsualCAFiles, false)) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
  }
  if (auto dir = Locate("SSL_CERT_DIR", kUsualCADirs, true)) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
  }
  Reply reply;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  Upload upload{post != nullptr ? *post : std::string_view()};
  if (post != nullptr) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, Supply);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  }
  if (CURLcode c = curl_easy_perform(h); c != CURLE_OK) {
    return tl::unexpected(Failure(c, errorBuffer));
  }
  if (!utf8::IsValid(reply.body)) return std::string("from_utf8 parse error");
  return std::move(reply.body);
}

std::string Suffix() { return settings::Value(settings::kIntranetDomainSuffix); }

struct CachedRegion {
  std::shared_mutex mu;
  std::optional<std::string> region;
};

CachedRegion& Cache() {
  static CachedRegion cache;
  return cache;
}

}  // namespace

std::string TransferError::Text() const {
  std::string text =
      "[" + std::to_string(code) + "] " + curl_easy_strerror(static_cast<CURLcode>(code));
  if (extra) text += " (" + *extra + ")";
  return text;
}

TransferResult<std::string> http_get(const std::string& url) {
  return Transfer(url, kGetTimeoutMs, nullptr);
}

TransferResult<std::string> https_post(const std::string& url, std::string_view body) {
  return Transfer(url, kPostTimeoutMs, &body);
}

TransferResult<void> connection_detect(const std::string& region) {
  auto body = http_get("https://" + region + Suffix() + "/tarsk/api/connection_detect");
  if (!body) return tl::unexpected(body.error());
  if (*body != "ok") return tl::unexpected(TransferError{kDetectionRefused, std::nullopt});
  return {};
}

TransferResult<std::string> region_from_metadata() {
  auto region = http_get(settings::MetadataURL("/latest/meta-data/region-id"));
  if (!region) return region;
  // The region becomes part of a host name.
  if (!settings::IsValidRegionId(*region)) {
    return tl::unexpected(TransferError{kRegionNotInReply, "invalid region id"});
  }
  if (auto detected = connection_detect(*region); !detected) {
    return tl::unexpected(detected.error());
  }
  return region;
}

TransferResult<std::string> region_from_classic_probe() {
  for (const std::string& region : settings::WellKnownRegionIds()) {
    auto body = http_get("https://" + region + Suffix() + "/tarsk/api/classic/region-id");
    if (!body || body->find(region) == std::string::npos) continue;
    if (connection_detect(region)) return region;
  }
  return tl::unexpected(TransferError{kNoRegionFound, std::nullopt});
}

TransferResult<std::string> get_server_host() {
  CachedRegion& cache = Cache();
  {
    std::shared_lock lock(cache.mu);
    if (cache.region) return *cache.region + Suffix();
  }
  auto region = region_from_metadata();
  if (!region) region = region_from_classic_probe();
  if (!region) return region;
  std::string stored;
  {
    // Of two lookups that raced, the first one stored stays.
    std::unique_lock lock(cache.mu);
    if (!cache.region) cache.region = *region;
    stored = *cache.region;
  }
  return stored + Suffix();
}

void ClearCachedRegionForTest() {
  std::unique_lock lock(Cache().mu);
  Cache().region.reset();
}

}  // namespace morvex::daemon
