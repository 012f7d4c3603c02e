#include "sdk/errors/errors.h"

#include <fmt/format.h>

#include "common/util/jsonutil/jsonutil.h"
#include "sdk/utils/utils.h"

namespace morvex::sdk::errors {
namespace {

constexpr std::string_view kServerStringToSignMarker = "server string to sign is:";
constexpr std::string_view kIssueTracker = "https://github.com/morvex/morvex-service/issues";

}  // namespace

ClientError::ClientError(std::string errorCode, std::string message,
                         std::optional<base::Error> originError)
    : errorCode_(std::move(errorCode)),
      message_(std::move(message)),
      originError_(std::move(originError)) {}

std::string ClientError::ErrorCode() const {
  return errorCode_.empty() ? std::string(kDefaultClientErrorCode) : errorCode_;
}

std::string ClientError::Error() const {
  std::string text = fmt::format("[{}] {}", ErrorCode(), message_);
  if (originError_) {
    text += "\ncaused by:\n";
    text += originError_->Message();
  }
  return text;
}

base::Error NewClientError(std::string errorCode, std::string message,
                           std::optional<base::Error> originError) {
  auto detail =
      std::make_shared<const ClientError>(std::move(errorCode), std::move(message), originError);
  std::string text = detail->Error();
  if (originError) return base::Error::WithDetail(std::move(text), detail, *originError);
  return base::Error::WithDetail(std::move(text), detail);
}

std::string ServerError::Error() const {
  std::string headers = "map[";
  bool first = true;
  for (const auto& [name, values] : RespHeaders) {
    if (!first) headers += ' ';
    first = false;
    headers += name;
    headers += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) headers += ' ';
      headers += values[i];
    }
    headers += ']';
  }
  headers += ']';
  return fmt::format(
      "SDK.ServerError\nErrorCode: {}\nRecommend: {}{}\nRequestId: {}\nMessage: {}\nRespHeaders: "
      "{}",
      errorCode_, comment_, recommend_, requestId_, message_, headers);
}

base::Error ServerError::ToError() const {
  auto detail = std::make_shared<const ServerError>(*this);
  return base::Error::WithDetail(detail->Error(), detail);
}

ServerError NewServerError(int httpStatus, std::string_view responseContent, std::string comment) {
  ServerError err;
  err.httpStatus_ = httpStatus;
  err.message_ = std::string(responseContent);
  err.comment_ = std::move(comment);
  auto body = jsonutil::Parse(responseContent);
  if (!body || body->kind != jsonutil::Value::Kind::kObject) return err;
  struct Target {
    std::string_view name;
    std::string* field;
  };
  const Target targets[] = {{"RequestId", &err.requestId_},
                            {"HostId", &err.hostId_},
                            {"Code", &err.errorCode_},
                            {"Recommend", &err.recommend_},
                            {"Message", &err.message_}};
  for (const auto& t : targets) {
    // The last member of a name wins, as a JSON object reader keeps it.
    for (auto it = body->members.rbegin(); it != body->members.rend(); ++it) {
      if (it->first != t.name) continue;
      if (it->second.kind == jsonutil::Value::Kind::kString) *t.field = it->second.text;
      break;
    }
  }
  return err;
}

const SdkError* AsSdkError(const base::Error& err) { return err.As<SdkError>(); }
const ClientError* AsClientError(const base::Error& err) { return err.As<ClientError>(); }
const ServerError* AsServerError(const base::Error& err) { return err.As<ServerError>(); }

bool SignatureDostNotMatchWrapper::tryWrap(ServerError& err,
                                           const std::map<std::string, std::string>& info) {
  if (err.ErrorCode() != "SignatureDoesNotMatch" && err.ErrorCode() != "IncompleteSignature") {
    return false;
  }
  auto found = info.find("StringToSign");
  if (found == info.end() || found->second.empty()) return false;
  const std::string& clientStringToSign = found->second;
  std::string message = err.Message();
  auto at = message.find(kServerStringToSignMarker);
  if (at == std::string::npos) return true;
  std::string_view rest = std::string_view(message).substr(at + kServerStringToSignMarker.size());
  std::string_view serverStringToSign = rest.substr(0, rest.find(kServerStringToSignMarker));
  if (clientStringToSign == serverStringToSign) {
    err.SetRecommend("InvalidAccessKeySecret: Please check you AccessKeySecret");
  } else {
    const auto& debug = utils::Debug();
    debug("Client StringToSign: {}", utils::MaskSecrets(clientStringToSign));
    debug("Server StringToSign: {}", utils::MaskSecrets(serverStringToSign));
    err.SetRecommend(
        fmt::format("This may be a bug with the SDK and we hope you can submit this question in "
                    "the github issue({}), thanks very much",
                    kIssueTracker));
  }
  return true;
}

const std::vector<std::shared_ptr<ServerErrorWrapper>>& Wrappers() {
  static const std::vector<std::shared_ptr<ServerErrorWrapper>> wrappers = {
      std::make_shared<SignatureDostNotMatchWrapper>()};
  return wrappers;
}

void WrapServerError(ServerError& err, const std::map<std::string, std::string>& info) {
  for (const auto& w : Wrappers()) {
    if (w->tryWrap(err, info)) return;
  }
}

}  // namespace morvex::sdk::errors
