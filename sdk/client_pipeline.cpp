// The request pipeline of Client: from a typed request to a signed exchange and a decoded
// reply, with the attempts, the request log record and the trace.
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <shared_mutex>

#include "common/requester/transport.h"
#include "common/util/jsonutil/jsonutil.h"
#include "sdk/auth/auth.h"
#include "sdk/client.h"
#include "sdk/endpoints/endpoints.h"
#include "sdk/errors/errors.h"
#include "sdk/pipeline/pipeline.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk {
namespace {

using requester::HTTPRequest;
using requester::HTTPResponse;

// The longest reply kept; a longer one is the read error.
constexpr std::size_t kReplyLimit = 16u << 20;
// What stands in the trace and the log for a reply that carries secret values.
constexpr std::string_view kSecretReply = "[reply with secret values left out]";

std::shared_mutex hookMu;
SendHook sendHook;  // guarded by hookMu

// The client's own transport, made on first use: the system roots, no proxy of its own.
std::mutex transportMu;

base::Result<HTTPResponse> DefaultSend(const HttpClient& client, const HTTPRequest& request) {
  if (client.transport) return client.transport(request);
  if (!client.httpTransport) return base::Fail(base::Error("the client has no transport"));
  return client.httpTransport->RoundTrip(request);
}

base::Result<HTTPResponse> Send(const HttpClient& client, const HTTPRequest& request) {
  SendHook hook;
  {
    std::shared_lock lock(hookMu);
    hook = sendHook;
  }
  return hook ? hook(client, request) : DefaultSend(client, request);
}

// Replies of operations that return secret values stay out of the log and the trace.
bool CarriesSecrets(const requests::VyqRequest& request) {
  return utils::IsSecretAction(request.GetActionName());
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

struct UrlPieces {
  std::string hostPort;  // as in the URL
  std::string path;      // "/" when none
  std::string query;     // after "?", raw
};

UrlPieces SplitUrl(std::string_view url) {
  UrlPieces p;
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t pathStart = url.find_first_of("/?", start);
  if (pathStart == std::string_view::npos) pathStart = url.size();
  p.hostPort = std::string(url.substr(start, pathStart - start));
  std::string_view rest = url.substr(pathStart);
  std::size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (p.path.empty()) p.path = "/";
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

std::string HeaderValue(const std::vector<requester::HeaderField>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

std::string MaskedHeader(const std::string& name, const std::string& value) {
  return utils::IsSecretHeader(name) ? std::string(utils::kMask) : value;
}

// Header name to the array of its values, names in ascending order, secrets masked.
std::string HeadersJson(const std::vector<requester::HeaderField>& headers) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& h : headers) byName[h.name].push_back(MaskedHeader(h.name, h.value));
  jsonutil::Value v = jsonutil::Value::Object();
  for (const auto& [name, values] : byName) {
    jsonutil::Value list = jsonutil::Value::Array();
    for (const auto& value : values) list.items.push_back(jsonutil::Value::String(value));
    v.members.emplace_back(name, std::move(list));
  }
  return jsonutil::Write(v).value_or("{}");
}

// Whether a send error is the verification failure of a certificate from an authority
// outside the trust store.
bool IsUnknownAuthority(const base::Error& err) {
  if (!requester::IsCertificateVerificationError(err)) return false;
  const std::string& text = err.Message();
  return text.find("unable to get local issuer certificate") != std::string::npos ||
         text.find("self-signed certificate") != std::string::npos ||
         text.find("self signed certificate") != std::string::npos ||
         text.find("unable to get issuer certificate") != std::string::npos;
}

bool IsTransportKind(const base::Error& err, requester::TransportError::Kind kind) {
  const auto* detail = err.As<requester::TransportError>();
  return detail != nullptr && detail->GetKind() == kind;
}

// The send error with the request's secrets masked in its text (its URL holds the
// signature and any security token).
base::Error MaskedSendError(const base::Error& err) {
  std::string text = utils::MaskSecrets(err.Message());
  if (const auto* detail = err.As<requester::TransportError>()) {
    return base::Error::WithDetail(std::move(text),
                                   std::make_shared<requester::TransportError>(*detail));
  }
  return base::Error(std::move(text));
}

}  // namespace

void SetSendHook(SendHook hook) {
  std::unique_lock lock(hookMu);
  sendHook = std::move(hook);
}

base::Result<std::string> Client::GetEndpointRules(const std::string& regionId,
                                                   const std::string& product) const {
  return pipeline::RuleEndpoint(EndpointType, Network, regionId, product);
}

base::Result<void> Client::DoAction(requests::VyqRequest& request,
                                    responses::VyqResponse& response) {
  if ((SecureTransport == "true" || SecureTransport == "false") && !SourceIp.empty()) {
    if (request.GetStyle() == requests::kROA) {
      request.addHeaderParam("x-vyq-proxy-source-ip", SourceIp);
      request.addHeaderParam("x-vyq-proxy-secure-transport", SecureTransport);
    } else {
      request.addQueryParam("SourceIp", SourceIp);
      request.addQueryParam("SecureTransport", SecureTransport);
    }
  }
  return DoActionWithSigner(request, response, nullptr);
}

base::Result<responses::CommonResponse> Client::ProcessCommonRequest(
    requests::CommonRequest& request) {
  request.TransToVyqRequest();
  responses::CommonResponse response;
  auto done = DoAction(*request.Ontology(), response);
  if (!done) return base::Fail(done.error());
  return response;
}

base::Result<responses::CommonResponse> Client::ProcessCommonRequestWithSigner(
    requests::CommonRequest& request, signers::Signer& signer) {
  request.TransToVyqRequest();
  responses::CommonResponse response;
  auto done = DoActionWithSigner(*request.Ontology(), response, &signer);
  if (!done) return base::Fail(done.error());
  return response;
}

namespace {

// What one call keeps between its build and its attempts.
struct Built {
  HTTPRequest http;
  std::string regionId;
};

}  // namespace

// The request build: endpoint, parameters, signature, and the HTTP request with its
// headers and User-Agent.
static base::Result<void> BuildInto(Client& client, requests::VyqRequest& request,
                                    signers::Signer& signer, HTTPRequest& http) {
  request.addHeaderParam("x-sdk-core-version", std::string(pipeline::kCoreVersion));
  const std::string regionId =
      !request.GetRegionId().empty() ? request.GetRegionId() : client.GetRegionId();

  std::string endpoint = request.GetDomain();
  if (endpoint.empty()) endpoint = client.Domain;
  if (endpoint.empty()) endpoint = endpoints::GetEndpointFromMap(regionId, request.GetProduct());
  if (endpoint.empty() && !client.EndpointType.empty() &&
      (request.GetProduct() != "Sts" || request.GetQueryParams().empty())) {
    if ((!client.EndpointMap.empty() && client.Network.empty()) || client.Network == "public") {
      endpoint = client.EndpointMap.Find(regionId);
    }
    if (endpoint.empty()) {
      auto rule = client.GetEndpointRules(regionId, request.GetProduct());
      if (!rule) return base::Fail(rule.error());
      endpoint = std::move(*rule);
    }
  }
  if (endpoint.empty()) {
    endpoints::ResolveParam param;
    param.Domain = request.GetDomain();
    param.Product = request.GetProduct();
    param.RegionId = regionId;
    param.LocationProduct = request.GetLocationServiceCode();
    param.LocationEndpointType = request.GetLocationEndpointType();
    param.CommonApi = [&client](requests::CommonRequest& r) {
      return client.ProcessCommonRequest(r);
    };
    auto resolved = endpoints::Resolve(param);
    if (!resolved) return base::Fail(resolved.error());
    endpoint = std::move(*resolved);
  }
  request.SetDomain(endpoint);
  if (request.GetScheme().empty()) request.SetScheme(client.GetConfig()->Scheme);

  if (auto init = request.InitParams(); !init) return init;
  if (auto signed_ = auth::Sign(request, signer, regionId); !signed_) return signed_;

  http.method = request.GetMethod();
  http.url = request.BuildUrl();
  http.body = request.GetBodyReader().value_or("");
  http.headers.clear();
  for (const auto& [name, value] : request.GetHeaders()) {
    if (name == "User-Agent") continue;
    http.headers.push_back({name, value, false});
  }
  std::vector<std::pair<std::string, std::string>> requestEntries = request.GetUserAgent();
  http.headers.push_back({"User-Agent",
                          pipeline::ComposeUserAgent(client.GetUserAgent(), requestEntries,
                                                     client.GetConfig()->UserAgent),
                          false});
  return {};
}

base::Result<void> Client::BuildRequestWithSigner(requests::VyqRequest& request,
                                                  signers::Signer* signer) {
  if (!config_ || !httpClient_ || (signer == nullptr && !signer_)) {
    return base::Fail(errors::NewClientError(std::string(errors::kDefaultClientErrorCode),
                                             "the client is not initialised"));
  }
  HTTPRequest http;
  return BuildInto(*this, request, signer != nullptr ? *signer : *signer_, http);
}

base::Result<void> Client::DoActionWithSigner(requests::VyqRequest& request,
                                              responses::VyqResponse& response,
                                              signers::Signer* signer) {
  if (!pipeline::IsValidNetwork(Network)) {
    return base::Fail(base::Error("netWork contains invalid characters"));
  }
  if (!config_ || !httpClient_ || (signer == nullptr && !signer_)) {
    return base::Fail(errors::NewClientError(std::string(errors::kDefaultClientErrorCode),
                                             "the client is not initialised"));
  }
  signers::Signer& useSigner = signer != nullptr ? *signer : *signer_;
  const auto& debug = utils::Debug();
  const bool secretReply = CarriesSecrets(request);

  LogFields fields;
  auto finish = [&](base::Result<void> result) {
    printLog(fields, result ? nullptr : &result.error());
    return result;
  };

  HTTPRequest http;
  if (auto built = BuildInto(*this, request, useSigner, http); !built) return finish(built);

  // Time-outs, the transport, the proxy and the TLS flag.
  auto applyTimeouts = [&] {
    http.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        pipeline::ReadTimeout(request.GetReadTimeout(), readTimeout_, config_->Timeout,
                              ApiTimeouts().Lookup(request.GetProduct(), request.GetActionName())));
    http.connectTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        pipeline::ConnectTimeout(request.GetConnectTimeout(), connectTimeout_));
  };
  applyTimeouts();
  HttpClient client;
  {
    std::lock_guard lock(transportMu);
    if (!httpClient_->transport && !httpClient_->httpTransport) {
      httpClient_->httpTransport = std::make_shared<requester::HTTPTransport>(
          requester::ProxyFunc{}, requester::TLSConfig{});
    }
    client = *httpClient_;
  }
  UrlPieces url = SplitUrl(http.url);
  std::string host = HeaderValue(http.headers, "Host");
  if (host.empty()) host = url.hostPort;
  auto proxy = pipeline::ChooseProxy({httpProxy_, httpsProxy_, noProxy_}, http.url, host);
  if (!proxy) return finish(base::Fail(proxy.error()));
  http.proxy = *proxy;
  http.insecureSkipVerify = request.GetHTTPSInsecure().value_or(isInsecure_);
  http.http1Only = true;
  http.bodyLimit = kReplyLimit;

  const int maxRetry = std::max(0, config_->MaxRetryTime);
  std::optional<HTTPResponse> reply;
  for (int attempt = 0; attempt <= maxRetry; ++attempt) {
    if (attempt > 0) {
      printLog(fields, nullptr);
      fields.clear();
    }
    url = SplitUrl(http.url);
    host = HeaderValue(http.headers, "Host");
    if (host.empty()) host = url.hostPort;
    const std::string uri =
        utils::MaskSecrets(url.query.empty() ? url.path : url.path + "?" + url.query);
    fields["{host}"] = host;
    fields["{method}"] = http.method;
    fields["{uri}"] = uri;
    fields["{pid}"] = std::to_string(::getpid());
    fields["{version}"] = "1.1";
    fields["{hostname}"] = HostName();
    fields["{req_headers}"] = HeadersJson(http.headers);
    fields["{target}"] = url.path + utils::MaskSecrets("?" + url.query).substr(1);
    if (debug.On()) {
      debug("> {} {} HTTP/1.1", http.method, uri);
      debug("> Host: {}", host);
      for (const auto& h : http.headers) debug("> {}: {}", h.name, MaskedHeader(h.name, h.value));
      debug(">");
      debug(" Retry Times: {}.", attempt);
    }
    const auto sentAt = std::chrono::system_clock::now();
    fields["{start_time}"] = LogTime(sentAt);
    const auto started = std::chrono::steady_clock::now();
    auto sent = Send(client, http);
    if (!sent) sent = base::Fail(MaskedSendError(sent.error()));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    fields["{cost}"] = FormatCost(elapsed);
    if (sent) {
      fields["{code}"] = std::to_string(sent->status);
      std::vector<requester::HeaderField> replyHeaders = sent->headers;
      fields["{res_headers}"] = HeadersJson(replyHeaders);
      if (debug.On()) {
        debug("< HTTP/1.1 {}", sent->status);
        for (const auto& h : sent->headers)
          debug("< {}: {}", h.name, MaskedHeader(h.name, h.value));
        debug("<");
      }
    } else {
      if (debug.On()) debug(" Error: {}.", sent.error().Message());
      // A reply longer than the limit is its read error, never retried.
      if (!config_->AutoRetry ||
          IsTransportKind(sent.error(), requester::TransportError::Kind::kBodyTooLong)) {
        return finish(base::Fail(sent.error()));
      }
      if (attempt == maxRetry) {
        const bool readTimedOut =
            IsTransportKind(sent.error(), requester::TransportError::Kind::kTimeout) &&
            elapsed + std::chrono::milliseconds(50) >= http.timeout;
        return finish(base::Fail(pipeline::TimeoutError(attempt + 1, sent.error(), readTimedOut)));
      }
      if (IsUnknownAuthority(sent.error())) return finish(base::Fail(sent.error()));
    }
    if (sent && (!config_->AutoRetry || sent->status < 500 || attempt == maxRetry)) {
      reply = std::move(*sent);
      break;
    }
    // The next attempt at once, freshly signed; the proxy and TLS choices stay.
    applyTimeouts();
    if (auto rebuilt = BuildInto(*this, request, useSigner, http); !rebuilt) return finish(rebuilt);
  }

  const std::string body = reply->body;
  auto decoded = responses::Unmarshal(response, std::move(*reply), request.GetAcceptFormat());
  fields["{res_body}"] = secretReply ? std::string(kSecretReply) : body;
  if (debug.On()) debug("{}", secretReply ? std::string(kSecretReply) : body);
  if (!decoded) {
    if (const auto* serverError = errors::AsServerError(decoded.error())) {
      errors::ServerError copy = *serverError;
      copy.RespHeaders = response.GetHttpHeaders();
      errors::WrapServerError(copy, {{"StringToSign", request.GetStringToSign()}});
      return finish(base::Fail(copy.ToError()));
    }
    return finish(decoded);
  }
  return finish({});
}

}  // namespace morvex::sdk
