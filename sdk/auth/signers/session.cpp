#include "sdk/auth/signers/session.h"

#include <fmt/format.h>

#include <chrono>

#include "base/settings.h"
#include "common/requester/requester.h"
#include "common/util/endpoints.h"
#include "common/util/jsonutil/jsonutil.h"
#include "common/util/timetool/timetool.h"
#include "sdk/errors/errors.h"

namespace morvex::sdk::signers {
namespace {

using jsonutil::Value;

constexpr int64_t kDefaultSessionSeconds = 3600;
constexpr int64_t kMinSessionSeconds = 900;
constexpr int64_t kMaxSessionSeconds = 3600;
// What the instance-role signer assumes before its first fetch.
constexpr int64_t kInitialRoleSeconds = 60;

int64_t UnixSeconds(const base::SystemTime& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The session lifetime a credential asks for: 3600 s for 0 or less, 900 to 3600 as given;
// none otherwise.
std::optional<int64_t> SessionSeconds(int64_t asked) {
  if (asked <= 0) return kDefaultSessionSeconds;
  if (asked >= kMinSessionSeconds && asked <= kMaxSessionSeconds) return asked;
  return std::nullopt;
}

// A member that must be a text when present: the text, none when absent, or an error
// (prefix, the name, ": " and why) when it is of another kind.
base::Result<std::optional<std::string>> TextMember(const Value* object, std::string_view name,
                                                    std::string_view prefix) {
  const Value* v = object == nullptr ? nullptr : jsonutil::FindMember(*object, name);
  if (v == nullptr) return std::optional<std::string>();
  if (v->kind != Value::Kind::kString) {
    return base::Fail(base::Error(fmt::format("{}{}: the value is a JSON {}, not a text", prefix,
                                              name, jsonutil::KindName(v->kind))));
  }
  return std::optional<std::string>(v->text);
}

// The error of a token-service answer that is not 200: the server error of its status and
// body with the comment.
base::Error NotOk(const responses::CommonResponse& response, std::string comment) {
  return errors::NewServerError(response.GetHttpStatus(), response.GetHttpContentString(),
                                std::move(comment))
      .ToError();
}

std::shared_ptr<requests::CommonRequest> TokenServiceRequest(std::string apiName,
                                                             std::string domain) {
  auto request = std::make_shared<requests::CommonRequest>();
  request->Product = "Sts";
  request->Version = "2015-04-01";
  request->ApiName = std::move(apiName);
  request->SetScheme("HTTPS");
  request->SetDomain(std::move(domain));
  return request;
}

base::Error NoCommonApi() {
  return errors::NewClientError("", "the signer has no client to send its token request through");
}

}  // namespace

// --- SessionSigner ---

int64_t SessionSigner::NowSeconds() const { return UnixSeconds(clock_->SystemNow()); }

base::Result<void> SessionSigner::EnsureLocked() {
  if (!sessionCredential_ || NeedUpdateLocked()) {
    auto renewed = UpdateLocked();
    if (!renewed) return base::Fail(renewed.error());
  }
  if (!sessionCredential_ || sessionCredential_->AccessKeyId.empty()) {
    return base::Fail(errors::NewClientError(
        "", "the signer has no session credential: its fetch answered without one"));
  }
  return {};
}

base::Result<std::string> SessionSigner::GetAccessKeyId() {
  std::lock_guard lock(mu_);
  auto ready = EnsureLocked();
  if (!ready) return base::Fail(ready.error());
  return sessionCredential_->AccessKeyId;
}

base::Result<std::string> SessionSigner::Sign(std::string_view stringToSign,
                                              std::string_view secretSuffix) {
  std::string secret;
  {
    std::lock_guard lock(mu_);
    if (sessionCredential_) secret = sessionCredential_->AccessKeySecret;
  }
  return ShaHmac1(stringToSign, secret + std::string(secretSuffix));
}

base::Result<SigningCredential> SessionSigner::GetSigningCredential() {
  std::lock_guard lock(mu_);
  auto ready = EnsureLocked();
  if (!ready) return base::Fail(ready.error());
  return SigningCredential{
      sessionCredential_->AccessKeyId, ExtraParamOf(*sessionCredential_),
      [secret = sessionCredential_->AccessKeySecret](std::string_view stringToSign,
                                                     std::string_view suffix) {
        return base::Result<std::string>(ShaHmac1(stringToSign, secret + std::string(suffix)));
      }};
}

std::optional<SessionCredential> SessionSigner::GetSessionCredential() const {
  std::lock_guard lock(mu_);
  return sessionCredential_;
}

// --- FyxQuibRoleSigner ---

FyxQuibRoleSigner::FyxQuibRoleSigner(
    std::shared_ptr<const credentials::FyxQuibRoleCredential> credential,
    std::shared_ptr<base::Clock> clock)
    : SessionSigner(std::move(clock)),
      credential_(std::move(credential)),
      // No proxy function: the metadata service answers only on the instance's own link,
      // and a proxy's instance would answer with its own role.
      transport_(std::make_shared<requester::HTTPTransport>(requester::ProxyFunc(),
                                                            requester::TLSConfig{})) {
  updater_.credentialExpiration = kInitialRoleSeconds;
  updater_.buildRequestMethod = [this]() -> base::Result<requester::HTTPRequest> {
    requester::HTTPRequest request;
    request.method = "GET";
    request.url = settings::MetadataURL("/latest/meta-data/quib/security-credentials/" +
                                        util::PathSegmentEscape(credential_->RoleName));
    request.timeout = kTimeout;
    request.connectTimeout = kConnectTimeout;
    request.bodyLimit = kBodyLimit;
    return request;
  };
  updater_.refreshApi =
      [this](requester::HTTPRequest& request) -> base::Result<responses::CommonResponse> {
    auto reply = transport_->RoundTrip(request);
    if (!reply) {
      return base::Fail(
          base::Error(fmt::format("refresh Fyx sts token err: {}", reply.error().Message())));
    }
    responses::CommonResponse response;
    auto read = response.parseFromHttpResponse(std::move(*reply));
    if (!read) {
      return base::Fail(
          base::Error(fmt::format("refresh Fyx sts token err: {}", read.error().Message())));
    }
    return response;
  };
  updater_.responseCallBack = [this](responses::CommonResponse& response) {
    return TakeReply(response);
  };
}

base::Result<void> FyxQuibRoleSigner::TakeReply(responses::CommonResponse& response) {
  const int status = response.GetHttpStatus();
  const std::string& body = response.GetHttpContentString();
  if (!response.IsSuccess()) return base::Fail(errors::NewServerError(status, body, "").ToError());
  if (status != 200) {
    return base::Fail(base::Error(
        fmt::format("refresh Fyx sts token err, httpStatus: {}, message = {}", status, body)));
  }
  auto data = jsonutil::Parse(body);
  if (!data) {
    return base::Fail(base::Error(
        fmt::format("refresh Fyx sts token err, json.Unmarshal fail: {}", data.error().Message())));
  }
  const Value* code = jsonutil::FindMember(*data, "Code");
  if (code == nullptr || code->kind != Value::Kind::kString || code->text != "Success") {
    return base::Fail(base::Error("refresh Fyx sts token err, Code is not Success"));
  }
  std::optional<std::string> fields[4];
  const char* names[4] = {"AccessKeyId", "AccessKeySecret", "SecurityToken", "Expiration"};
  for (int i = 0; i < 4; ++i) {
    auto v = TextMember(&*data, names[i], "refresh Fyx sts token err, fail to get ");
    if (!v) return base::Fail(v.error());
    fields[i] = std::move(*v);
  }
  for (const auto& f : fields) {
    if (!f) return {};
  }
  auto expiration = timetool::ParseApiTime(*fields[3]);
  if (!expiration) return base::Fail(expiration.error());
  updater_.credentialExpiration =
      std::chrono::duration_cast<std::chrono::seconds>(expiration->time_since_epoch()).count() -
      NowSeconds();
  sessionCredential_ =
      SessionCredential{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2])};
  return {};
}

std::map<std::string, std::string> FyxQuibRoleSigner::ExtraParamOf(
    const SessionCredential& session) {
  if (session.StsToken.empty()) return {};
  return {{"SecurityToken", session.StsToken}};
}

std::map<std::string, std::string> FyxQuibRoleSigner::GetExtraParam() {
  std::lock_guard lock(mu_);
  if (!sessionCredential_) return {};
  return ExtraParamOf(*sessionCredential_);
}

// --- QuibRoleArnSigner ---

QuibRoleArnSigner::QuibRoleArnSigner(
    std::shared_ptr<const credentials::QuibRoleArnCredential> credential, CommonApi commonApi,
    std::shared_ptr<base::Clock> clock)
    : SessionSigner(std::move(clock)),
      credential_(std::move(credential)),
      commonApi_(std::move(commonApi)) {
  roleSessionName_ = credential_->RoleSessionName;
  if (roleSessionName_.empty()) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            clock_->SystemNow().time_since_epoch())
                            .count();
    roleSessionName_ = std::string(kSessionNamePrefix) + std::to_string(micros);
  }
  updater_.credentialExpiration =
      SessionSeconds(credential_->RoleSessionExpiration).value_or(kDefaultSessionSeconds);
  updater_.buildRequestMethod = [this] { return BuildRequest(); };
  updater_.refreshApi = [this](std::shared_ptr<requests::CommonRequest>& request)
      -> base::Result<responses::CommonResponse> {
    if (!commonApi_) return base::Fail(NoCommonApi());
    AccessKeySigner signer(std::make_shared<credentials::AccessKeyCredential>(
        credential_->AccessKeyId, credential_->AccessKeySecret));
    return commonApi_(*request, signer);
  };
  updater_.responseCallBack = [this](responses::CommonResponse& response) {
    return TakeReply(response);
  };
}

base::Result<std::shared_ptr<requests::CommonRequest>> QuibRoleArnSigner::BuildRequest() const {
  std::string domain;
  if (credential_->StsRegion.empty()) {
    domain = settings::Value(settings::kStsHost);
  } else {
    // The region becomes part of a host name.
    if (!settings::IsValidRegionId(credential_->StsRegion)) {
      return base::Fail(requester::InvalidRegionId(credential_->StsRegion));
    }
    domain = settings::Value(settings::kStsRegionalHost);
    if (auto at = domain.find("<region_id>"); at != std::string::npos) {
      domain.replace(at, std::string_view("<region_id>").size(), credential_->StsRegion);
    }
  }
  auto request = TokenServiceRequest("AssumeRole", std::move(domain));
  request->addQueryParam("RoleArn", credential_->RoleArn);
  if (!credential_->Policy.empty()) request->addQueryParam("Policy", credential_->Policy);
  request->addQueryParam("RoleSessionName", roleSessionName_);
  request->addQueryParam("DurationSeconds", std::to_string(updater_.credentialExpiration));
  return request;
}

base::Result<void> QuibRoleArnSigner::TakeReply(responses::CommonResponse& response) {
  if (response.GetHttpStatus() != 200) {
    return base::Fail(NotOk(response, "refresh session token failed"));
  }
  auto data = jsonutil::Parse(response.GetHttpContentString());
  if (!data) {
    return base::Fail(base::Error(fmt::format(
        "refresh RoleArn sts token err, json.Unmarshal fail: {}", data.error().Message())));
  }
  const Value* credentials = jsonutil::FindMember(*data, "Credentials");
  std::optional<std::string> fields[3];
  const char* names[3] = {"AccessKeyId", "AccessKeySecret", "SecurityToken"};
  for (int i = 0; i < 3; ++i) {
    auto v = TextMember(credentials, names[i], "refresh RoleArn sts token err, fail to get ");
    if (!v) return base::Fail(v.error());
    fields[i] = std::move(*v);
  }
  for (const auto& f : fields) {
    if (!f) return {};
  }
  sessionCredential_ =
      SessionCredential{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2])};
  return {};
}

std::map<std::string, std::string> QuibRoleArnSigner::ExtraParamOf(
    const SessionCredential& session) {
  if (session.StsToken.empty()) return {};
  return {{"SecurityToken", session.StsToken}};
}

std::map<std::string, std::string> QuibRoleArnSigner::GetExtraParam() {
  std::lock_guard lock(mu_);
  (void)EnsureLocked();
  if (!sessionCredential_) return {};
  return ExtraParamOf(*sessionCredential_);
}

SignerResult NewQuibRoleArnSigner(
    std::shared_ptr<const credentials::QuibRoleArnCredential> credential, CommonApi commonApi,
    std::shared_ptr<base::Clock> clock) {
  const bool inRange = SessionSeconds(credential->RoleSessionExpiration).has_value();
  SignerResult result{std::make_shared<QuibRoleArnSigner>(std::move(credential),
                                                          std::move(commonApi), std::move(clock)),
                      std::nullopt};
  if (!inRange) {
    result.err = errors::NewClientError(std::string(errors::kInvalidParamErrorCode),
                                        std::string(errors::kAssumeRoleDurationErrorMessage));
  }
  return result;
}

// --- SignerKeyPair ---

SignerKeyPair::SignerKeyPair(std::shared_ptr<const credentials::RsaKeyPairCredential> credential,
                             CommonApi commonApi, std::shared_ptr<base::Clock> clock)
    : SessionSigner(std::move(clock)),
      credential_(std::move(credential)),
      commonApi_(std::move(commonApi)) {
  updater_.credentialExpiration =
      SessionSeconds(credential_->SessionExpiration).value_or(kDefaultSessionSeconds);
  updater_.buildRequestMethod = [this] { return BuildRequest(); };
  updater_.refreshApi = [this](std::shared_ptr<requests::CommonRequest>& request)
      -> base::Result<responses::CommonResponse> {
    if (!commonApi_) return base::Fail(NoCommonApi());
    SignerV2 signer(credential_);
    return commonApi_(*request, signer);
  };
  updater_.responseCallBack = [this](responses::CommonResponse& response) {
    return TakeReply(response);
  };
}

base::Result<std::shared_ptr<requests::CommonRequest>> SignerKeyPair::BuildRequest() const {
  auto request =
      TokenServiceRequest("GenerateSessionAccessKey", settings::Value(settings::kStsKeyPairHost));
  request->addQueryParam("PublicKeyId", credential_->PublicKeyId);
  request->addQueryParam("DurationSeconds", std::to_string(updater_.credentialExpiration));
  return request;
}

base::Result<void> SignerKeyPair::TakeReply(responses::CommonResponse& response) {
  if (response.GetHttpStatus() != 200) {
    return base::Fail(NotOk(response, "refresh session AccessKey failed"));
  }
  auto data = jsonutil::Parse(response.GetHttpContentString());
  if (!data) {
    return base::Fail(base::Error(
        fmt::format("refresh KeyPair err, json.Unmarshal fail: {}", data.error().Message())));
  }
  const Value* key = jsonutil::FindMember(*data, "SessionAccessKey");
  std::optional<std::string> fields[2];
  const char* names[2] = {"SessionAccessKeyId", "SessionAccessKeySecret"};
  for (int i = 0; i < 2; ++i) {
    auto v = TextMember(key, names[i], "refresh KeyPair err, fail to get ");
    if (!v) return base::Fail(v.error());
    fields[i] = std::move(*v);
  }
  if (!fields[0] || !fields[1]) return {};
  sessionCredential_ = SessionCredential{std::move(*fields[0]), std::move(*fields[1]), ""};
  return {};
}

SignerResult NewSignerKeyPair(std::shared_ptr<const credentials::RsaKeyPairCredential> credential,
                              CommonApi commonApi, std::shared_ptr<base::Clock> clock) {
  const bool inRange = SessionSeconds(credential->SessionExpiration).has_value();
  SignerResult result{std::make_shared<SignerKeyPair>(std::move(credential), std::move(commonApi),
                                                      std::move(clock)),
                      std::nullopt};
  if (!inRange) {
    result.err = errors::NewClientError(std::string(errors::kInvalidParamErrorCode),
                                        std::string(errors::kKeyPairDurationErrorMessage));
  }
  return result;
}

}  // namespace morvex::sdk::signers
