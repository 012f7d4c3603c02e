// Package requests of the cloud API client: one request record per API call (product,
// version, action, endpoint hints, transport settings of the call, and the query, form and
// header maps), the URL, query and body of the two request styles, RPC and ROA, the generic
// request built at run time, and the flattening of declared request fields into named
// parameters (sdk/requests/params.h). Depends on base, common and sdk/utils, sdk/errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace morvex::sdk::requests {

using Params = std::map<std::string, std::string>;

// The SDK's language tag: "x-sdk-client" is "<tag>/1.0.0", and the tag is a reserved
// User-Agent key.
inline constexpr std::string_view kSdkLanguage = "cpp";
inline constexpr std::string_view kSdkVersion = "1.0.0";

inline constexpr std::string_view kRPC = "RPC";
inline constexpr std::string_view kROA = "ROA";

// Parameter positions.
inline constexpr std::string_view kQuery = "Query";
inline constexpr std::string_view kBody = "Body";
inline constexpr std::string_view kPath = "Path";
inline constexpr std::string_view kHeader = "Header";

// Flattening rules.
inline constexpr std::string_view kRepeated = "Repeated";
inline constexpr std::string_view kStruct = "Struct";
inline constexpr std::string_view kMap = "Map";
inline constexpr std::string_view kJson = "Json";

// A number held as decimal text: empty means unset, unlike 0.
class Integer {
 public:
  Integer() = default;
  Integer(std::string text) : text_(std::move(text)) {}  // NOLINT: text as in the API
  Integer(const char* text) : text_(text) {}             // NOLINT
  bool HasValue() const { return !text_.empty(); }
  // The text as a machine integer (long) or a 64-bit one; the number parser's error
  // otherwise.
  base::Result<long> GetValue() const;
  base::Result<int64_t> GetValue64() const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

Integer NewInteger(long value);
Integer NewInteger64(int64_t value);

// A truth value held as text: empty means unset, unlike false.
class Boolean {
 public:
  Boolean() = default;
  Boolean(std::string text) : text_(std::move(text)) {}  // NOLINT
  Boolean(const char* text) : text_(text) {}             // NOLINT
  bool HasValue() const { return !text_.empty(); }
  // "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false",
  // "False" false; any other text (the empty one too) is false and an invalid-syntax error.
  base::Result<bool> GetValue() const;
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

Boolean NewBoolean(bool value);

// The state every request style shares; one per request, held by reference by the style
// record that wraps it.
struct baseRequest {
  // "HTTP" or "HTTPS" in any case; empty: the client's scheme is filled in.
  std::string Scheme;
  std::string Method = "GET";
  std::string Domain;
  // Empty for the scheme's default port.
  std::string Port;
  // When set, replaces the client's region for this call.
  std::string RegionId;
  // 0: the client decides.
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  // Skip TLS certificate checks for this call; none: the client's setting applies.
  std::optional<bool> isInsecure;
  // Extra User-Agent parts of this call, in the order they were added.
  std::vector<std::pair<std::string, std::string>> userAgent;

  std::string product;
  std::string version;
  std::string actionName;
  std::string AcceptFormat = "JSON";

  Params QueryParams;
  Params Headers;
  Params FormParams;
  std::string Content;

  std::string locationServiceCode;
  std::string locationEndpointType;
  // The RPC query part last built ("/?" and the encoded query).
  std::string queries;
  // The string to sign last computed, kept to diagnose a signature mismatch.
  std::string stringToSign;

  // A request's state with the default headers: "x-sdk-client", "x-sdk-invoke-type"
  // ("normal") and "Accept-Encoding" ("identity").
  static std::shared_ptr<baseRequest> New();

  void SetContentType(std::string contentType) { Headers["Content-Type"] = std::move(contentType); }
  // The "Content-Type" header and whether it is there.
  std::pair<std::string, bool> GetContentType() const;
  // Adds or replaces a User-Agent part; the keys "core" and kSdkLanguage (in any case) are
  // the SDK's own and ignored.
  void AppendUserAgent(std::string key, std::string value);
};

// What the client pipeline and the signing take a request through. The getters and
// setters read and write the baseRequest fields of the same names; the add operations set
// one entry of their map, replacing an earlier value of the key.
class VyqRequest {
 public:
  virtual ~VyqRequest() = default;

  virtual std::string BuildQueries() = 0;
  virtual std::string BuildUrl() = 0;
  // The body to send; none for no body.
  virtual std::optional<std::string> GetBodyReader() = 0;
  // "RPC", "ROA", or "" for a common request not yet made concrete.
  virtual std::string GetStyle() const = 0;
  // The record's type name, for errors.
  virtual std::string TypeName() const = 0;
  // Flattens the record's declared fields into its maps (see InitParams below); the
  // styles themselves declare none.
  virtual base::Result<void> InitParams() { return {}; }

  const std::string& GetAcceptFormat() const { return base_->AcceptFormat; }
  const std::string& GetActionName() const { return base_->actionName; }
  std::chrono::nanoseconds GetConnectTimeout() const { return base_->ConnectTimeout; }
  const std::string& GetContent() const { return base_->Content; }
  const std::string& GetDomain() const { return base_->Domain; }
  const Params& GetFormParams() const { return base_->FormParams; }
  std::optional<bool> GetHTTPSInsecure() const { return base_->isInsecure; }
  const Params& GetHeaders() const { return base_->Headers; }
  const std::string& GetLocationEndpointType() const { return base_->locationEndpointType; }
  const std::string& GetLocationServiceCode() const { return base_->locationServiceCode; }
  const std::string& GetMethod() const { return base_->Method; }
  const std::string& GetPort() const { return base_->Port; }
  const std::string& GetProduct() const { return base_->product; }
  const Params& GetQueryParams() const { return base_->QueryParams; }
  std::chrono::nanoseconds GetReadTimeout() const { return base_->ReadTimeout; }
  const std::string& GetRegionId() const { return base_->RegionId; }
  const std::string& GetScheme() const { return base_->Scheme; }
  const std::string& GetStringToSign() const { return base_->stringToSign; }
  const std::vector<std::pair<std::string, std::string>>& GetUserAgent() const {
    return base_->userAgent;
  }
  const std::string& GetVersion() const { return base_->version; }

  void SetConnectTimeout(std::chrono::nanoseconds t) { base_->ConnectTimeout = t; }
  void SetContent(std::string content) { base_->Content = std::move(content); }
  void SetDomain(std::string domain) { base_->Domain = std::move(domain); }
  void SetHTTPSInsecure(bool insecure) { base_->isInsecure = insecure; }
  void SetReadTimeout(std::chrono::nanoseconds t) { base_->ReadTimeout = t; }
  void SetScheme(std::string scheme) { base_->Scheme = std::move(scheme); }
  void SetStringToSign(std::string s) { base_->stringToSign = std::move(s); }
  void SetVersion(std::string version) { base_->version = std::move(version); }

  void addFormParam(std::string key, std::string value) {
    base_->FormParams[std::move(key)] = std::move(value);
  }
  void addHeaderParam(std::string key, std::string value) {
    base_->Headers[std::move(key)] = std::move(value);
  }
  void addQueryParam(std::string key, std::string value) {
    base_->QueryParams[std::move(key)] = std::move(value);
  }
  // RPC requests have no path parameters: "not support".
  virtual base::Result<void> addPathParam(std::string key, std::string value) = 0;

  // The shared state itself, for the caller that fills the request in.
  baseRequest& Base() { return *base_; }
  const baseRequest& Base() const { return *base_; }
  const std::shared_ptr<baseRequest>& SharedBase() const { return base_; }

 protected:
  VyqRequest() : base_(baseRequest::New()) {}
  explicit VyqRequest(std::shared_ptr<baseRequest> base) : base_(std::move(base)) {}
  std::shared_ptr<baseRequest> base_;
};

class RpcRequest : public VyqRequest {
 public:
  RpcRequest() = default;
  explicit RpcRequest(std::shared_ptr<baseRequest> base) : VyqRequest(std::move(base)) {}

  // A new state as baseRequest::New gives it, with Method "POST" and the headers
  // "x-vyq-version" and "x-vyq-action".
  void InitWithApiInfo(std::string product, std::string version, std::string action,
                       std::string serviceCode, std::string endpointType);

  // "/?" and the form encoding of the query parameters (also when there are none).
  std::string BuildQueries() override;
  // scheme (lower case) "://" domain [":" port] and BuildQueries().
  std::string BuildUrl() override;
  // The form encoding of the form parameters, possibly empty: always a body.
  std::optional<std::string> GetBodyReader() override;
  std::string GetStyle() const override { return std::string(kRPC); }
  std::string TypeName() const override { return "RpcRequest"; }
  base::Result<void> addPathParam(std::string key, std::string value) override;
};

class RoaRequest : public VyqRequest {
 public:
  RoaRequest() : pathParams_(std::make_shared<Params>()) {}
  RoaRequest(std::shared_ptr<baseRequest> base, std::shared_ptr<Params> pathParams)
      : VyqRequest(std::move(base)), pathParams_(std::move(pathParams)) {}

  // A new state with Method "GET", no path parameters and the headers "x-vyq-version" and
  // "x-vyq-action"; the version stays empty.
  void InitWithApiInfo(std::string product, std::string version, std::string action,
                       std::string uriPattern, std::string serviceCode, std::string endpointType);

  // The path (each "[name]" replaced by its raw value), then "?" and the raw sorted query
  // ("key" or "key=value" joined by "&") when there is one; nothing is escaped.
  std::string BuildQueries() override;
  // scheme "://" domain ":" port (the ":" also for an empty port), the path, and "?" with
  // the form-encoded query when it is not empty.
  std::string BuildUrl() override;
  // The form encoding of the form parameters when there are any, else the content when
  // there is any, else no body.
  std::optional<std::string> GetBodyReader() override;
  std::string GetStyle() const override { return std::string(kROA); }
  std::string TypeName() const override { return "RoaRequest"; }
  base::Result<void> addPathParam(std::string key, std::string value) override;

  const std::string& PathPattern() const { return pathPattern_; }
  void SetPathPattern(std::string pattern) { pathPattern_ = std::move(pattern); }
  Params& PathParams() { return *pathParams_; }

 private:
  std::string BuildPath() const;
  std::string pathPattern_;
  std::shared_ptr<Params> pathParams_;
};

// A request built at run time: the caller sets Product, Version, ApiName (and the path
// pattern for the ROA style), the scheme, the domain and the parameters.
class CommonRequest : public VyqRequest {
 public:
  // Method "GET", "x-sdk-invoke-type" "common", no path parameters.
  CommonRequest();

  std::string Version;
  std::string ApiName;
  std::string Product;
  std::string ServiceCode;
  std::string EndpointType;
  std::string PathPattern;
  Params& PathParams() { return *pathParams_; }
  // The concrete request TransToVyqRequest made, or nullptr.
  const std::shared_ptr<VyqRequest>& Ontology() const { return ontology_; }

  // Makes the concrete request on the same state: ROA with a path pattern (sharing the
  // path parameters; the endpoint type is dropped), else RPC.
  void TransToVyqRequest();

  std::string BuildQueries() override;
  std::string BuildUrl() override;
  std::optional<std::string> GetBodyReader() override;
  std::string GetStyle() const override;
  std::string TypeName() const override { return "CommonRequest"; }
  base::Result<void> addPathParam(std::string key, std::string value) override;

  // A readable dump for logs: the request line, Host, the sorted headers, an empty line,
  // then the content (or the form parameters in the header layout).
  std::string String();

 private:
  std::shared_ptr<Params> pathParams_;
  std::shared_ptr<VyqRequest> ontology_;
};

}  // namespace morvex::sdk::requests
