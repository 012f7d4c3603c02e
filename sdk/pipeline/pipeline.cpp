#include "sdk/pipeline/pipeline.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <optional>

#include "base/settings.h"
#include "base/text.h"
#include "common/httpbase/user_agent.h"
#include "common/requester/proxy.h"
#include "common/requester/url.h"
#include "sdk/errors/errors.h"

namespace morvex::sdk::pipeline {

namespace {

// The first of the variables that is set and not empty, or "".
std::string FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string AppendEntry(std::string ua, const std::string& key, const std::string& value) {
  ua += ' ';
  ua += key;
  ua += '/';
  ua += value;
  return ua;
}

}  // namespace

const std::string& DefaultUserAgent() {
  static const std::string value =
      fmt::format("TanquilCloud (linux; {}) GCC/{}.{}.{} Core/{}", httpbase::ArchitectureName(),
                  __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, kCoreVersion);
  return value;
}

std::string ComposeUserAgent(const std::map<std::string, std::string>& clientEntries,
                             const std::vector<std::pair<std::string, std::string>>& requestEntries,
                             std::string_view extra) {
  std::string ua = DefaultUserAgent();
  for (const auto& [key, value] : clientEntries) {
    bool hidden = false;
    for (const auto& entry : requestEntries) hidden = hidden || entry.first == key;
    if (!hidden) ua = AppendEntry(std::move(ua), key, value);
  }
  for (const auto& [key, value] : requestEntries) ua = AppendEntry(std::move(ua), key, value);
  if (!extra.empty()) {
    ua += " Extra/";
    ua += extra;
  }
  return ua;
}

bool IsValidNetwork(std::string_view network) {
  // The characters of a region id; a host label holds at most 63 bytes either way.
  return network.empty() || settings::IsValidRegionId(network);
}

base::Result<std::string> RuleEndpoint(std::string_view endpointType, std::string_view network,
                                       std::string_view regionId, std::string_view product) {
  std::string endpoint = base::AsciiLower(product);
  if (!network.empty() && network != "public") {
    endpoint += '-';
    endpoint += network;
  }
  endpoint += '.';
  if (endpointType == "regional") {
    if (regionId.empty()) {
      return base::Fail(base::Error("RegionId is empty, please set a valid RegionId."));
    }
    endpoint += regionId;
    endpoint += '.';
  }
  endpoint += settings::Value(settings::kApiDomainSuffix);
  return endpoint;
}

base::Result<std::string> ChooseProxy(const ProxySettings& settings, std::string_view url,
                                      std::string_view host) {
  const bool https = base::AsciiLower(url.substr(0, url.find("://"))) == "https";
  std::string proxy;
  if (https) {
    proxy = !settings.httpsProxy.empty() ? settings.httpsProxy
                                         : FirstEnv({"HTTPS_PROXY", "https_proxy"});
  } else {
    proxy =
        !settings.httpProxy.empty() ? settings.httpProxy : FirstEnv({"HTTP_PROXY", "http_proxy"});
  }
  if (!proxy.empty() && !requester::ParseURL(proxy)) {
    return base::Fail(base::Error(
        fmt::format("parse \"{}\": invalid proxy URL", requester::MaskProxyPassword(proxy))));
  }

  const std::string list =
      !settings.noProxy.empty() ? settings.noProxy : FirstEnv({"NO_PROXY", "no_proxy"});
  bool matched = false;
  for (size_t start = 0; start < list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    start = comma + 1;
    // An empty item (as in "a,,b" or a trailing ",") would match every host.
    if (item.empty()) continue;
    if (item.front() == '*') item.insert(item.begin(), '.');
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(item, options);
    if (!re.ok()) {
      return base::Fail(
          base::Error(fmt::format("error parsing regexp: {}: `{}`", re.error(), item)));
    }
    if (!matched && RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), re)) {
      matched = true;
    }
  }
  if (matched) return std::string();
  return proxy;
}

std::chrono::nanoseconds ReadTimeout(std::chrono::nanoseconds request,
                                     std::chrono::nanoseconds client,
                                     std::chrono::nanoseconds config,
                                     std::chrono::nanoseconds table) {
  for (auto t : {request, client, config, table}) {
    if (t.count() != 0) return t;
  }
  return kDefaultReadTimeout;
}

std::chrono::nanoseconds ConnectTimeout(std::chrono::nanoseconds request,
                                        std::chrono::nanoseconds client) {
  if (request.count() != 0) return request;
  if (client.count() != 0) return client;
  return kDefaultConnectTimeout;
}

base::Error TimeoutError(int attempts, const base::Error& last, bool readTimedOut) {
  std::string message = fmt::format(fmt::runtime(errors::kTimeoutErrorMessage), attempts, attempts);
  message += readTimedOut ? " Read timeout. Please set a valid ReadTimeout."
                          : " Connect timeout. Please set a valid ConnectTimeout.";
  return errors::NewClientError(std::string(errors::kTimeoutErrorCode), std::move(message), last);
}

}  // namespace morvex::sdk::pipeline
