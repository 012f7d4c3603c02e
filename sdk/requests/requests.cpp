#include "sdk/requests/requests.h"

#include <charconv>

#include "base/text.h"
#include "sdk/errors/errors.h"
#include "sdk/requests/params.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk::requests {
namespace {

template <typename N>
base::Result<N> ParseDecimal(const std::string& text) {
  N n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Errorf("parsing \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
  }
  return n;
}

std::string Lower(std::string_view s) { return base::AsciiLower(s); }

}  // namespace

base::Result<long> Integer::GetValue() const { return ParseDecimal<long>(text_); }
base::Result<int64_t> Integer::GetValue64() const { return ParseDecimal<int64_t>(text_); }
Integer NewInteger(long value) { return Integer(std::to_string(value)); }
Integer NewInteger64(int64_t value) { return Integer(std::to_string(value)); }

base::Result<bool> Boolean::GetValue() const { return utils::ParseBool(text_); }
Boolean NewBoolean(bool value) { return Boolean(value ? "true" : "false"); }

std::shared_ptr<baseRequest> baseRequest::New() {
  auto b = std::make_shared<baseRequest>();
  b->Headers["x-sdk-client"] = std::string(kSdkLanguage) + "/" + std::string(kSdkVersion);
  b->Headers["x-sdk-invoke-type"] = "normal";
  b->Headers["Accept-Encoding"] = "identity";
  return b;
}

std::pair<std::string, bool> baseRequest::GetContentType() const {
  auto it = Headers.find("Content-Type");
  if (it == Headers.end()) return {"", false};
  return {it->second, true};
}

void baseRequest::AppendUserAgent(std::string key, std::string value) {
  std::string lower = Lower(key);
  if (lower == "core" || lower == Lower(kSdkLanguage)) return;
  for (auto& [k, v] : userAgent) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  userAgent.emplace_back(std::move(key), std::move(value));
}

// --- RPC ---

void RpcRequest::InitWithApiInfo(std::string product, std::string version, std::string action,
                                 std::string serviceCode, std::string endpointType) {
  base_ = baseRequest::New();
  base_->Method = "POST";
  base_->Headers["x-vyq-version"] = version;
  base_->Headers["x-vyq-action"] = action;
  base_->product = std::move(product);
  base_->version = std::move(version);
  base_->actionName = std::move(action);
  base_->locationServiceCode = std::move(serviceCode);
  base_->locationEndpointType = std::move(endpointType);
}

std::string RpcRequest::BuildQueries() {
  base_->queries = "/?" + utils::GetUrlFormedMap(base_->QueryParams);
  return base_->queries;
}

std::string RpcRequest::BuildUrl() {
  std::string url = Lower(base_->Scheme) + "://" + base_->Domain;
  if (!base_->Port.empty()) url += ":" + base_->Port;
  return url + BuildQueries();
}

std::optional<std::string> RpcRequest::GetBodyReader() {
  return utils::GetUrlFormedMap(base_->FormParams);
}

base::Result<void> RpcRequest::addPathParam(std::string, std::string) {
  return base::Fail(base::Error("not support"));
}

// --- ROA ---

void RoaRequest::InitWithApiInfo(std::string product, std::string version, std::string action,
                                 std::string uriPattern, std::string serviceCode,
                                 std::string endpointType) {
  base_ = baseRequest::New();
  base_->Method = "GET";
  base_->Headers["x-vyq-version"] = std::move(version);
  base_->Headers["x-vyq-action"] = action;
  base_->product = std::move(product);
  base_->actionName = std::move(action);
  base_->locationServiceCode = std::move(serviceCode);
  base_->locationEndpointType = std::move(endpointType);
  pathParams_ = std::make_shared<Params>();
  pathPattern_ = std::move(uriPattern);
}

std::string RoaRequest::BuildPath() const {
  std::string path = pathPattern_;
  for (const auto& [key, value] : *pathParams_) {
    std::string slot = "[" + key + "]";
    auto at = path.find(slot);
    if (at != std::string::npos) path.replace(at, slot.size(), value);
  }
  return path;
}

std::string RoaRequest::BuildQueries() {
  std::string out = BuildPath();
  if (base_->QueryParams.empty()) return out;
  out += '?';
  bool first = true;
  for (const auto& [key, value] : base_->QueryParams) {
    if (!first) out += '&';
    first = false;
    out += key;
    if (!value.empty()) {
      out += '=';
      out += value;
    }
  }
  return out;
}

std::string RoaRequest::BuildUrl() {
  std::string url = Lower(base_->Scheme) + "://" + base_->Domain + ":" + base_->Port + BuildPath();
  std::string query = utils::GetUrlFormedMap(base_->QueryParams);
  if (!query.empty()) url += "?" + query;
  return url;
}

std::optional<std::string> RoaRequest::GetBodyReader() {
  if (!base_->FormParams.empty()) return utils::GetUrlFormedMap(base_->FormParams);
  if (!base_->Content.empty()) return base_->Content;
  return std::nullopt;
}

base::Result<void> RoaRequest::addPathParam(std::string key, std::string value) {
  (*pathParams_)[std::move(key)] = std::move(value);
  return {};
}

// --- common ---

CommonRequest::CommonRequest() : pathParams_(std::make_shared<Params>()) {
  base_->Headers["x-sdk-invoke-type"] = "common";
}

void CommonRequest::TransToVyqRequest() {
  if (!PathPattern.empty()) {
    auto roa = std::make_shared<RoaRequest>(base_, pathParams_);
    base_->product = Product;
    base_->Headers["x-vyq-version"] = Version;
    if (!ApiName.empty()) base_->Headers["x-vyq-action"] = ApiName;
    base_->actionName = ApiName;
    roa->SetPathPattern(PathPattern);
    base_->locationServiceCode = ServiceCode;
    base_->locationEndpointType.clear();
    ontology_ = std::move(roa);
  } else {
    base_->product = Product;
    base_->version = Version;
    base_->locationServiceCode = ServiceCode;
    base_->locationEndpointType = EndpointType;
    base_->actionName = ApiName;
    base_->Headers["x-vyq-version"] = Version;
    base_->Headers["x-vyq-action"] = ApiName;
    ontology_ = std::make_shared<RpcRequest>(base_);
  }
}

std::string CommonRequest::BuildQueries() {
  return ontology_ ? ontology_->BuildQueries() : std::string();
}

std::string CommonRequest::BuildUrl() { return ontology_ ? ontology_->BuildUrl() : std::string(); }

std::optional<std::string> CommonRequest::GetBodyReader() {
  return ontology_ ? ontology_->GetBodyReader() : std::nullopt;
}

std::string CommonRequest::GetStyle() const {
  return ontology_ ? ontology_->GetStyle() : std::string();
}

base::Result<void> CommonRequest::addPathParam(std::string key, std::string value) {
  (*pathParams_)[std::move(key)] = std::move(value);
  return {};
}

std::string CommonRequest::String() {
  TransToVyqRequest();
  std::string scheme = base_->Scheme;
  for (char& c : scheme) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A dump for logs: secret parameters and headers are masked.
  std::string out =
      base_->Method + " " + utils::MaskSecrets(ontology_->BuildQueries()) + " " + scheme + "/1.1\n";
  out += "Host: " + base_->Domain + "\n";
  auto lines = [&out](const Params& m, bool headers) {
    for (const auto& [key, value] : m) {
      bool secret = headers ? utils::IsSecretHeader(key) : utils::IsSecretParam(key);
      out += key + ": " + (secret ? std::string(utils::kMask) : value) + "\n";
    }
  };
  lines(base_->Headers, true);
  out += "\n";
  if (!base_->Content.empty()) {
    out += base_->Content + "\n";
  } else {
    lines(base_->FormParams, false);
  }
  return out;
}

// --- flattening ---

namespace params_detail {

base::Result<void> AddParam(VyqRequest& request, std::string_view position, std::string key,
                            std::string value) {
  if (value.empty()) return {};
  if (position == kQuery) {
    request.addQueryParam(std::move(key), std::move(value));
  } else if (position == kBody) {
    request.addFormParam(std::move(key), std::move(value));
  } else if (position == kPath) {
    return request.addPathParam(std::move(key), std::move(value));
  } else if (position == kHeader) {
    request.addHeaderParam(std::move(key), std::move(value));
  } else {
    return base::Fail(errors::NewClientError(
        std::string(errors::kUnsupportedParamPositionErrorCode),
        fmt::format(fmt::runtime(errors::kUnsupportedParamPositionErrorMessage), position)));
  }
  return {};
}

base::Result<std::string> JsonText(const jsonutil::Value& v) {
  auto text = jsonutil::Write(v, 0);
  if (!text) return base::Fail(text.error());
  return jsonutil::EscapeHTML(*text);
}

base::Error Misdeclared(std::string_view name, std::string_view type) {
  return errors::NewClientError(
      "", fmt::format("parameter {} is declared with the rule \"{}\", which its field does not fit",
                      name, type));
}

base::Result<void> AddDynamic(VyqRequest& request, std::string_view position,
                              const std::string& key, const jsonutil::Value& v) {
  using Kind = jsonutil::Value::Kind;
  switch (v.kind) {
    case Kind::kString:
      return AddParam(request, position, key, v.text);
    case Kind::kNumber: {
      long n = 0;
      auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
      if (ec != std::errc() || end != v.text.data() + v.text.size()) return {};
      return AddParam(request, position, key, std::to_string(n));
    }
    case Kind::kArray:
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (v.items[i].kind != Kind::kString) continue;
        auto r = AddParam(request, position, key + "." + std::to_string(i + 1), v.items[i].text);
        if (!r) return r;
      }
      return {};
    default:
      return {};  // null is absent; other values add nothing
  }
}

}  // namespace params_detail
}  // namespace morvex::sdk::requests
