#include "sdk/auth/auth.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/util/endpoints.h"
#include "sdk/errors/errors.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk::auth {
namespace {

struct Sources {
  std::mutex mu;
  DateSource date;
  NonceSource nonce;
};

Sources& TheSources() {
  static Sources s;
  return s;
}

std::string Now(DateFormat format) {
  DateSource source;
  {
    std::lock_guard lock(TheSources().mu);
    source = TheSources().date;
  }
  if (source) return source(format);
  return format == DateFormat::kISO8601 ? utils::GetTimeInFormatISO8601()
                                        : utils::GetTimeInFormatRFC2616();
}

base::Result<std::string> Nonce() {
  NonceSource source;
  {
    std::lock_guard lock(TheSources().mu);
    source = TheSources().nonce;
  }
  auto nonce = source ? source() : utils::GetUUID();
  if (!nonce) {
    return base::Fail(errors::NewClientError("", "cannot make a signature nonce", nonce.error()));
  }
  return nonce;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

base::Result<void> SignRpc(requests::VyqRequest& request, signers::Signer& signer,
                           std::string_view regionId) {
  auto& query = request.Base().QueryParams;
  auto nonce = Nonce();
  if (!nonce) return base::Fail(nonce.error());
  auto credential = signer.GetSigningCredential();
  query["Version"] = request.GetVersion();
  query["Action"] = request.GetActionName();
  query["Format"] = request.GetAcceptFormat();
  query["Timestamp"] = Now(DateFormat::kISO8601);
  query["SignatureMethod"] = signer.GetName();
  query["SignatureType"] = signer.GetType();
  query["SignatureVersion"] = signer.GetVersion();
  query["SignatureNonce"] = *nonce;
  query["AccessKeyId"] = credential ? credential->accessKeyId : std::string();
  if (!credential) return base::Fail(credential.error());
  if (!query.contains("RegionId")) query["RegionId"] = std::string(regionId);
  for (auto& [key, value] : credential->extraParam) query[key] = value;

  request.addHeaderParam("Content-Type", "application/x-www-form-urlencoded");
  request.SetContent(utils::GetUrlFormedMap(request.GetFormParams()));
  query.erase("Signature");

  std::map<std::string, std::string> all = query;
  for (const auto& [key, value] : request.GetFormParams()) all[key] = value;
  std::string canonical = utils::GetUrlFormedMap(all);
  ReplaceAll(canonical, "+", "%20");
  ReplaceAll(canonical, "*", "%2A");
  ReplaceAll(canonical, "%7E", "~");
  std::string stringToSign = request.GetMethod() + "&%2F&" + util::QueryEscape(canonical);
  request.SetStringToSign(stringToSign);

  auto signature = credential->sign(stringToSign, "&");
  if (!signature) return base::Fail(signature.error());
  query["Signature"] = *signature;
  return {};
}

base::Result<void> SignRoa(requests::VyqRequest& request, signers::Signer& signer) {
  auto credential = signer.GetSigningCredential();
  if (!credential) return base::Fail(credential.error());
  auto& headers = request.Base().Headers;
  for (auto& [key, value] : credential->extraParam) {
    if (key == "SecurityToken") {
      headers["x-vyq-security-token"] = value;
    } else if (key == "BearerToken") {
      headers["x-vyq-bearer-token"] = value;
    } else {
      request.addQueryParam(key, value);
    }
  }
  headers["Date"] = Now(DateFormat::kRFC2616);
  headers["x-vyq-signature-method"] = signer.GetName();
  headers["x-vyq-signature-version"] = signer.GetVersion();
  if (!request.GetFormParams().empty()) {
    request.SetContent(utils::GetUrlFormedMap(request.GetFormParams()));
    auto type = headers.find("Content-Type");
    if (type == headers.end() || type->second.empty()) {
      headers["Content-Type"] = "application/x-www-form-urlencoded";
    }
  }
  headers["Content-MD5"] = utils::GetMD5Base64(request.GetContent());
  if (!headers.contains("Content-Type")) headers["Content-Type"] = "application/octet-stream";
  const std::string& format = request.GetAcceptFormat();
  headers["Accept"] = format == "XML"    ? "application/xml"
                      : format == "JSON" ? "application/json"
                                         : "application/octet-stream";

  std::string stringToSign = request.GetMethod() + "\n";
  for (const char* name : {"Accept", "Content-MD5", "Content-Type", "Date"}) {
    auto it = headers.find(name);
    if (it != headers.end() && !it->second.empty()) stringToSign += it->second + "\n";
  }
  for (const auto& [name, value] : headers) {
    if (name.starts_with("x-vyq-")) stringToSign += name + ":" + value + "\n";
  }
  stringToSign += request.BuildQueries();
  utils::Debug()("stringToSign: {}", utils::MaskSecrets(stringToSign));
  request.SetStringToSign(stringToSign);

  auto signature = credential->sign(stringToSign, "");
  if (!signature) return base::Fail(signature.error());
  headers["Authorization"] = "vyq " + credential->accessKeyId + ":" + *signature;
  return {};
}

template <typename T>
std::shared_ptr<const T> As(const std::shared_ptr<const credentials::Credential>& credential) {
  return std::dynamic_pointer_cast<const T>(credential);
}

}  // namespace

signers::SignerResult NewSignerWithCredential(
    const std::shared_ptr<const credentials::Credential>& credential,
    signers::CommonApi commonApi) {
  using namespace credentials;
  if (auto c = As<AccessKeyCredential>(credential)) {
    return {std::make_shared<signers::AccessKeySigner>(c), std::nullopt};
  }
  if (auto c = As<BaseCredential>(credential)) {
    return {std::make_shared<signers::AccessKeySigner>(
                std::make_shared<AccessKeyCredential>(c->AccessKeyId, c->AccessKeySecret)),
            std::nullopt};
  }
  if (auto c = As<StsTokenCredential>(credential)) {
    return {std::make_shared<signers::StsTokenSigner>(c), std::nullopt};
  }
  if (auto c = As<BearerTokenCredential>(credential)) {
    return {std::make_shared<signers::BearerTokenSigner>(c), std::nullopt};
  }
  if (auto c = As<FyxQuibRoleCredential>(credential)) {
    return {std::make_shared<signers::FyxQuibRoleSigner>(c), std::nullopt};
  }
  if (auto c = As<StsRoleNameOnFyxCredential>(credential)) {
    return {std::make_shared<signers::FyxQuibRoleSigner>(
                std::make_shared<FyxQuibRoleCredential>(c->RoleName)),
            std::nullopt};
  }
  if (auto c = As<QuibRoleArnCredential>(credential)) {
    return signers::NewQuibRoleArnSigner(c, std::move(commonApi));
  }
  if (auto c = As<StsRoleArnCredential>(credential)) {
    auto copy = std::make_shared<QuibRoleArnCredential>();
    copy->AccessKeyId = c->AccessKeyId;
    copy->AccessKeySecret = c->AccessKeySecret;
    copy->RoleArn = c->RoleArn;
    copy->RoleSessionName = c->RoleSessionName;
    copy->RoleSessionExpiration = c->RoleSessionExpiration;
    return signers::NewQuibRoleArnSigner(std::move(copy), std::move(commonApi));
  }
  if (auto c = As<RsaKeyPairCredential>(credential)) {
    return signers::NewSignerKeyPair(c, std::move(commonApi));
  }
  return {nullptr, errors::NewClientError(
                       std::string(errors::kUnsupportedCredentialErrorCode),
                       fmt::format(fmt::runtime(errors::kUnsupportedCredentialErrorMessage),
                                   credential ? credential->TypeName() : "<nil>"))};
}

base::Result<void> Sign(requests::VyqRequest& request, signers::Signer& signer,
                        std::string_view regionId) {
  std::string style = request.GetStyle();
  if (style == requests::kROA) return SignRoa(request, signer);
  if (style == requests::kRPC) return SignRpc(request, signer, regionId);
  return base::Fail(errors::NewClientError(
      std::string(errors::kUnknownRequestTypeErrorCode),
      fmt::format(fmt::runtime(errors::kUnknownRequestTypeErrorMessage), request.TypeName())));
}

void SetDateSource(DateSource source) {
  std::lock_guard lock(TheSources().mu);
  TheSources().date = std::move(source);
}

void SetNonceSource(NonceSource source) {
  std::lock_guard lock(TheSources().mu);
  TheSources().nonce = std::move(source);
}

}  // namespace morvex::sdk::auth
