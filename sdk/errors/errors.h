// Package errors of the cloud API client: the client error (the SDK's own failures, codes
// beginning with "SDK.") and the server error (every reply outside 200 to 299), carried as
// the detail of a base::Error, their texts, and the recommendation added to signature
// mismatches. Depends on base and sdk/utils only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvex::sdk::errors {

// Codes of client errors and the messages that go with them ({} where a value goes).
inline constexpr std::string_view kDefaultClientErrorCode = "SDK.ClientError";
inline constexpr std::string_view kTimeoutErrorCode = "SDK.TimeoutError";
inline constexpr std::string_view kTimeoutErrorMessage =
    "The request timed out {} times({} for retry), perhaps we should have the threshold raised "
    "a little?";
inline constexpr std::string_view kAsyncFunctionNotEnabledCode = "SDK.AsyncFunctionNotEnabled";
inline constexpr std::string_view kAsyncFunctionNotEnabledMessage =
    "Async function is not enabled in client, please invoke 'client.EnableAsync' function";
inline constexpr std::string_view kCanNotResolveEndpointErrorCode = "SDK.CanNotResolveEndpoint";
inline constexpr std::string_view kCanNotResolveEndpointErrorMessage =
    "Can not resolve endpoint(param = {}), please check your accessKey with secret, and read the "
    "user guide\n {}";
inline constexpr std::string_view kJsonUnmarshalErrorCode = "SDK.JsonUnmarshalError";
inline constexpr std::string_view kJsonUnmarshalErrorMessage =
    "Failed to unmarshal response, but you can get the data via "
    "response.GetHttpStatusCode() and response.GetHttpContentString()";
inline constexpr std::string_view kInvalidParamErrorCode = "SDK.InvalidParam";
inline constexpr std::string_view kAssumeRoleDurationErrorMessage =
    "Assume Role session duration should be in the range of 15min - 1Hr";
inline constexpr std::string_view kKeyPairDurationErrorMessage =
    "Key Pair session duration should be in the range of 15min - 1Hr";
inline constexpr std::string_view kUnknownRequestTypeErrorCode = "SDK.UnknownRequestType";
inline constexpr std::string_view kUnknownRequestTypeErrorMessage = "Unknown Request Type: {}";
inline constexpr std::string_view kUnsupportedCredentialErrorCode = "SDK.UnsupportedCredential";
inline constexpr std::string_view kUnsupportedCredentialErrorMessage =
    "Specified credential (type = {}) is not supported, please check";
inline constexpr std::string_view kUnsupportedParamPositionErrorCode =
    "SDK.UnsupportedParamPosition";
inline constexpr std::string_view kUnsupportedParamPositionErrorMessage =
    "Specified param position ({}) is not supported, please upgrade sdk and retry";

// What every SDK error tells; read it from a base::Error with As<SdkError>() (or
// AsSdkError).
class SdkError : public base::ErrorDetail {
 public:
  // The full text.
  virtual std::string Error() const = 0;
  virtual std::string ErrorCode() const = 0;
  virtual int HttpStatus() const = 0;
  virtual std::string Message() const = 0;
  // The underlying error, or nullptr.
  virtual const base::Error* OriginError() const = 0;
};

class ClientError final : public SdkError {
 public:
  ClientError(std::string errorCode, std::string message,
              std::optional<base::Error> originError = std::nullopt);

  // "[code] message", then "\ncaused by:\n" and the origin's text when there is one.
  std::string Error() const override;
  // The code, "SDK.ClientError" when it was made without one.
  std::string ErrorCode() const override;
  // Always 400.
  int HttpStatus() const override { return 400; }
  std::string Message() const override { return message_; }
  const base::Error* OriginError() const override {
    return originError_ ? &*originError_ : nullptr;
  }
  std::string String() const { return Error(); }

 private:
  std::string errorCode_;
  std::string message_;
  std::optional<base::Error> originError_;
};

// A base::Error whose text is ClientError::Error() and which carries the ClientError (and
// the origin as its cause).
base::Error NewClientError(std::string errorCode, std::string message,
                           std::optional<base::Error> originError = std::nullopt);

class ServerError final : public SdkError {
 public:
  // Header name to its values, names in ascending byte order.
  using Headers = std::map<std::string, std::vector<std::string>>;

  // The reply's headers; the request pipeline sets them.
  Headers RespHeaders;

  // "SDK.ServerError", then the lines ErrorCode, Recommend (comment and recommendation),
  // RequestId, Message and RespHeaders ("map[name:[v1 v2] ...]").
  std::string Error() const override;
  std::string ErrorCode() const override { return errorCode_; }
  int HttpStatus() const override { return httpStatus_; }
  std::string Message() const override { return message_; }
  // Always nullptr.
  const base::Error* OriginError() const override { return nullptr; }
  const std::string& HostId() const { return hostId_; }
  const std::string& RequestId() const { return requestId_; }
  const std::string& Recommend() const { return recommend_; }
  const std::string& Comment() const { return comment_; }
  void SetRecommend(std::string recommend) { recommend_ = std::move(recommend); }

  // A base::Error with the text Error() that carries a copy of this error.
  base::Error ToError() const;

 private:
  friend ServerError NewServerError(int httpStatus, std::string_view responseContent,
                                    std::string comment);
  int httpStatus_ = 0;
  std::string requestId_;
  std::string hostId_;
  std::string errorCode_;
  std::string recommend_;
  std::string message_;
  std::string comment_;
};

// The server error of a reply: the message is the whole body, unless the body is a JSON
// object, whose text members RequestId, HostId, Code, Recommend and Message set the
// fields of those names (members of other kinds are left out).
ServerError NewServerError(int httpStatus, std::string_view responseContent, std::string comment);

// The SDK error, client error or server error an error carries, or nullptr.
const SdkError* AsSdkError(const base::Error& err);
const ClientError* AsClientError(const base::Error& err);
const ServerError* AsServerError(const base::Error& err);

// Something that may amend a server error with what the client knows ("StringToSign": the
// client's string to sign); true when it took the error, which ends the wrapper list.
class ServerErrorWrapper {
 public:
  virtual ~ServerErrorWrapper() = default;
  virtual bool tryWrap(ServerError& err, const std::map<std::string, std::string>& info) = 0;
};

// Takes SignatureDoesNotMatch and IncompleteSignature when the client's string to sign is
// known: when the server quotes its own string to sign, the recommendation tells a wrong
// secret (same strings) from an SDK fault (different strings, both traced with the
// security token masked).
class SignatureDostNotMatchWrapper final : public ServerErrorWrapper {
 public:
  bool tryWrap(ServerError& err, const std::map<std::string, std::string>& info) override;
};

// The wrappers in the order they are asked.
const std::vector<std::shared_ptr<ServerErrorWrapper>>& Wrappers();

// Asks each wrapper in turn until one takes err.
void WrapServerError(ServerError& err, const std::map<std::string, std::string>& info);

}  // namespace morvex::sdk::errors
