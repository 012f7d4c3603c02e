#include "package_installer/http_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string_view>

#include "base/curl.h"
#include "base/fd.h"
#include "package_installer/log.h"
#include "package_installer/pellon_path.h"
#include "package_installer/system_info.h"
#include "package_installer/version.h"

namespace morvex::installer {
namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr char kJsonHeader[] = "Content-Type: application/json; charset=utf-8";
constexpr char kTextHeader[] = "Content-Type: text/plain; charset=utf-8";

std::atomic<long>& DownloadTimeout() {
  static std::atomic<long> seconds{HttpRequest::kDownloadTimeout};
  return seconds;
}

// A new handle for url with the time-outs and the rules every transfer shares: http and
// https only (redirects too) and no proxy, whatever the environment names.
curl::EasyHandle NewTransfer(const std::string& url, long connectTimeout, long timeout) {
  curl::EasyHandle h = curl::NewEasyHandle();
  if (!h) return h;
  CURL* c = h.get();
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_PROXY, "") != CURLE_OK) {
    return nullptr;
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connectTimeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
  return h;
}

// Verification of the peer and its host name against the CA file alone: the CA directory
// built into libcurl is cleared, so the system's store is never consulted.
void UseOwnCA(CURL* c) {
  const std::string caFile = HttpRequest::CAFile();
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

bool Append(HeaderList& list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Runs a request whose options are set: the body goes to output, a failure is logged.
bool Perform(CURL* c, const std::string& url, const HeaderList& headers, std::string& output) {
  MemoryStruct chunk;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &chunk);
  CURLcode res = curl_easy_perform(c);
  if (res != CURLE_OK) {
    Log::Error("%s curl_easy_perform() failed: %s\n", url.c_str(), curl_easy_strerror(res));
  }
  if (chunk.tooLarge) {
    Log::Error("%s reply is larger than %zu bytes\n", url.c_str(), chunk.limit);
    chunk.memory.clear();
  }
  output = std::move(chunk.memory);
  return res == CURLE_OK;
}

// The options of a request: its time-outs, statuses of 400 and above failing, the body
// posted when post is set.
curl::EasyHandle NewRequest(const std::string& url, const std::string& body, bool post) {
  curl::EasyHandle h = NewTransfer(url, HttpRequest::kConnectTimeout, HttpRequest::kTimeout);
  if (!h) return h;
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  if (post) {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  }
  return h;
}

std::string AgentHeader() { return std::string("Agent: linux/") + kVersion; }

// Writes a downloaded block to the file; anything short of the whole block ends the
// transfer with a write error.
std::size_t WriteFileCallback(void* ptr, std::size_t size, std::size_t nmemb, void* stream) {
  std::size_t n = size * nmemb;
  int fd = *static_cast<int*>(stream);
  return base::WriteAll(fd, std::string_view(static_cast<const char*>(ptr), n)) ? n : 0;
}

}  // namespace

std::size_t WriteMemoryCallback(void* contents, std::size_t size, std::size_t nmemb, void* userp) {
  std::size_t n = size * nmemb;
  auto* chunk = static_cast<MemoryStruct*>(userp);
  if (n > chunk->limit - std::min(chunk->limit, chunk->memory.size())) {
    chunk->tooLarge = true;
    return 0;
  }
  chunk->memory.append(static_cast<const char*>(contents), n);
  return n;
}

std::string HttpRequest::CAFile() {
  return PellonPath().GetConfigPath() + "/" + "GlobalSignRootCA.crt";
}

bool HttpRequest::http_request(const std::string& url, const std::string& body, std::string& output,
                               bool post) {
  curl::EasyHandle h = NewRequest(url, body, post);
  if (!h) return false;
  HeaderList headers(nullptr, curl_slist_free_all);
  if (!Append(headers, kJsonHeader) || !Append(headers, AgentHeader())) return false;
  return Perform(h.get(), url, headers, output);
}

bool HttpRequest::https_request(const std::string& url, const std::string& body,
                                std::string& output, bool post, int contentType) {
  curl::EasyHandle h = NewRequest(url, body, post);
  if (!h) return false;
  HeaderList headers(nullptr, curl_slist_free_all);
  if (contentType != JSON && contentType != TEXT) {
    Log::Error("Wrong Content-Type: %d\n", contentType);
    return false;
  }
  if (!Append(headers, contentType == JSON ? kJsonHeader : kTextHeader)) return false;
  const std::string ips = SystemInfo::GetAllIPs();
  if (!ips.empty() && !Append(headers, "X-Client-IP: " + ips)) return false;
  if (!Append(headers, AgentHeader())) return false;
  UseOwnCA(h.get());
  return Perform(h.get(), url, headers, output);
}

bool HttpRequest::http_request_get(const std::string& url, std::string& output) {
  return http_request(url, "", output, false);
}

bool HttpRequest::http_request_post(const std::string& url, const std::string& body,
                                    std::string& output) {
  return http_request(url, body, output, true);
}

bool HttpRequest::https_request_get(const std::string& url, std::string& output) {
  return https_request(url, "", output, false, JSON);
}

bool HttpRequest::https_request_post(const std::string& url, const std::string& body,
                                     std::string& output) {
  return https_request(url, body, output, true, JSON);
}

bool HttpRequest::https_request_post_text(const std::string& url, const std::string& body,
                                          std::string& output) {
  return https_request(url, body, output, true, TEXT);
}

bool HttpRequest::download_file(const std::string& url, const std::string& path) {
  base::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return false;
  CURLcode res;
  {
    curl::EasyHandle h = NewTransfer(url, kDownloadConnectTimeout, DownloadTimeout().load());
    if (!h) return false;
    CURL* c = h.get();
    int fd = file.Get();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteFileCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    UseOwnCA(c);
    res = curl_easy_perform(c);
    if (res != CURLE_OK) Log::Error("curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
  }
  bool closed = ::close(file.Release()) == 0;
  return res == CURLE_OK && closed;
}

bool HttpRequest::url_encode(const std::string& text, std::string& output) {
  if (text.empty()) return true;
  curl::EasyHandle h = curl::NewEasyHandle();
  char* escaped = h && text.size() <= static_cast<std::size_t>(INT_MAX)
                      ? curl_easy_escape(h.get(), text.data(), static_cast<int>(text.size()))
                      : nullptr;
  if (escaped == nullptr) {
    Log::Error("url_encode() failed, encode str: %s", text.c_str());
    return false;
  }
  output = escaped;
  curl_free(escaped);
  return true;
}

void HttpRequest::SetDownloadTimeoutForTest(long seconds) {
  DownloadTimeout() = seconds > 0 ? seconds : kDownloadTimeout;
}

}  // namespace morvex::installer
