#include "common/requester/proxy.h"

#include <optional>

#include "base/settings.h"
#include "common/requester/url.h"

namespace morvex::requester {
namespace {

// Whether the request goes to the instance metadata service, whose answers include
// instance credentials and so never pass through a proxy.
bool IsMetadataService(const URLParts& target) {
  std::optional<URLParts> md = ParseURL(settings::MetadataURL("/"));
  return md && md->host == target.host && md->port == target.port;
}

}  // namespace

std::string MaskProxyPassword(std::string_view value) {
  size_t scheme = value.find("://");
  size_t authStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authEnd = value.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = value.size();
  std::string_view authority = value.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, authStart + colon + 1));
  out += "xxxxx";
  out += value.substr(authStart + at);
  return out;
}

ProxyFunc BuildProxyFunc(const log::FieldLogger& logger, std::string_view value) {
  if (value.empty()) return {};
  logger.WithField(std::string(kProxyEnv), MaskProxyPassword(value))
      .Info("Detected environment variable MORVEX_PELLON_PROXY for proxy setting");
  std::string text(value);
  std::optional<URLParts> parts = ParseURL(text);
  if (!parts ||
      (parts->scheme != "http" && parts->scheme != "https" && parts->scheme != "socks5")) {
    text = "http://" + text;
    parts = ParseURL(text);
  }
  if (!parts) return {};
  return [proxy = std::move(text)](std::string_view url) -> std::optional<std::string> {
    std::optional<URLParts> target = ParseURL(url);
    if (!target || (target->scheme != "http" && target->scheme != "https")) return std::nullopt;
    if (IsLoopbackHost(target->host) || IsMetadataService(*target)) return std::nullopt;
    return proxy;
  };
}

}  // namespace morvex::requester
