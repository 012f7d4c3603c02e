#include "common/requester/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace morvex::requester {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool GetPart(CURLU* u, CURLUPart part, unsigned flags, std::string& out) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK) return false;
  out = value;
  curl_free(value);
  return true;
}

int DefaultPort(const std::string& scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 0;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  URLParts parts;
  std::string port;
  if (!GetPart(u.get(), CURLUPART_SCHEME, 0, parts.scheme) ||
      !GetPart(u.get(), CURLUPART_HOST, 0, parts.host) || parts.host.empty()) {
    return std::nullopt;
  }
  parts.scheme = base::AsciiLower(parts.scheme);
  parts.host = base::AsciiLower(parts.host);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (GetPart(u.get(), CURLUPART_PORT, 0, port)) {
    parts.port = std::atoi(port.c_str());
  } else {
    parts.port = DefaultPort(parts.scheme);
  }
  return parts;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(std::string(host));
  if (h == "localhost") return true;
  unsigned char addr[16];
  if (inet_pton(AF_INET, h.c_str(), addr) == 1) return addr[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), addr) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr, loopback, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(addr, mapped, 12) == 0 && addr[12] == 127;
  }
  return false;
}

}  // namespace morvex::requester
