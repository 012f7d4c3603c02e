// Package jyv: the client of the cloud's orchestration service and its parameter-store
// reads GetParameter and GetSecretParameter, each as a blocking call, a channel form and a
// callback form. Every request goes through the SDK client's pipeline; the endpoint is the
// regional rule ("jyv", "-vpc" on VPC instances). Depends on base and the sdk packages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/chan.h"
#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"
#include "sdk/client.h"
#include "sdk/requests/params.h"
#include "sdk/responses/responses.h"

namespace morvex::sdk::services::jyv {

inline constexpr std::string_view kProduct = "jyv";
inline constexpr std::string_view kApiVersion = "2019-06-01";
inline constexpr std::string_view kEndpointType = "regional";

// What a call gives: the response record (also after a failure, holding the reply's
// status and body) and the error, if any.
template <typename Response>
struct CallResult {
  std::shared_ptr<Response> response;
  std::optional<base::Error> err;
};

// The two channels of a channel form: exactly one element arrives on one of them, then
// both are closed.
template <typename Response>
struct ChanResult {
  std::shared_ptr<base::Chan<std::shared_ptr<Response>>> responses;
  std::shared_ptr<base::Chan<base::Error>> errors;
};

template <typename Response>
using Callback = std::function<void(std::shared_ptr<Response>, std::optional<base::Error>)>;

struct Parameter {
  std::string Name;
  std::string CreatedBy;
  int64_t ParameterVersion = 0;
  std::string Value;
  std::string UpdatedBy;
  std::string Constraints;
  std::string CreatedDate;
  std::string Id;
  std::string Description;
  std::string KeyId;
  std::string UpdatedDate;
  std::map<std::string, jsonutil::Value> Tags;
  std::string ShareType;
  std::string Type;

  static auto JsonFields() {
    using jsonutil::Field;
    return std::make_tuple(
        Field("Name", &Parameter::Name), Field("CreatedBy", &Parameter::CreatedBy),
        Field("ParameterVersion", &Parameter::ParameterVersion), Field("Value", &Parameter::Value),
        Field("UpdatedBy", &Parameter::UpdatedBy), Field("Constraints", &Parameter::Constraints),
        Field("CreatedDate", &Parameter::CreatedDate), Field("Id", &Parameter::Id),
        Field("Description", &Parameter::Description), Field("KeyId", &Parameter::KeyId),
        Field("UpdatedDate", &Parameter::UpdatedDate), Field("Tags", &Parameter::Tags),
        Field("ShareType", &Parameter::ShareType), Field("Type", &Parameter::Type));
  }
};

struct GetParameterRequest : requests::DeclaredRequest<GetParameterRequest> {
  requests::Integer ParameterVersion;
  std::string Name;
  static auto ParamFields() {
    using requests::kQuery;
    using requests::Param;
    return std::make_tuple(
        Param("ParameterVersion", &GetParameterRequest::ParameterVersion, kQuery),
        Param("Name", &GetParameterRequest::Name, kQuery));
  }
};

struct GetSecretParameterRequest : requests::DeclaredRequest<GetSecretParameterRequest> {
  requests::Boolean WithDecryption;
  requests::Integer ParameterVersion;
  std::string Name;
  static auto ParamFields() {
    using requests::kQuery;
    using requests::Param;
    return std::make_tuple(
        Param("WithDecryption", &GetSecretParameterRequest::WithDecryption, kQuery),
        Param("ParameterVersion", &GetSecretParameterRequest::ParameterVersion, kQuery),
        Param("Name", &GetSecretParameterRequest::Name, kQuery));
  }
};

// The reply of both reads: the request id and the parameter.
template <typename Derived>
struct ParameterResponse : responses::TypedResponse<Derived> {
  std::string RequestId;
  jyv::Parameter Parameter;
  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("RequestId", &ParameterResponse::RequestId),
                           jsonutil::Field("Parameter", &ParameterResponse::Parameter));
  }
};

struct GetParameterResponse : ParameterResponse<GetParameterResponse> {};
struct GetSecretParameterResponse : ParameterResponse<GetSecretParameterResponse> {};

// A GetParameter or GetSecretParameter request as the service expects it: product "jyv",
// version "2019-06-01", method POST, JSON, every field empty.
std::shared_ptr<GetParameterRequest> CreateGetParameterRequest();
std::shared_ptr<GetSecretParameterRequest> CreateGetSecretParameterRequest();

class Client : public sdk::Client {
 public:
  CallResult<GetParameterResponse> GetParameter(GetParameterRequest& request);
  ChanResult<GetParameterResponse> GetParameterWithChan(
      std::shared_ptr<GetParameterRequest> request);
  std::shared_ptr<base::Chan<int>> GetParameterWithCallback(
      std::shared_ptr<GetParameterRequest> request, Callback<GetParameterResponse> callback);

  CallResult<GetSecretParameterResponse> GetSecretParameter(GetSecretParameterRequest& request);
  ChanResult<GetSecretParameterResponse> GetSecretParameterWithChan(
      std::shared_ptr<GetSecretParameterRequest> request);
  std::shared_ptr<base::Chan<int>> GetSecretParameterWithCallback(
      std::shared_ptr<GetSecretParameterRequest> request,
      Callback<GetSecretParameterResponse> callback);
};

// A client of the region signed with the instance role's temporary credentials, with the
// package's endpoint data also when the initialisation failed (such a client must not be
// used; its calls fail with a client error).
std::pair<std::shared_ptr<Client>, std::optional<base::Error>> NewClientWithFyxQuibRole(
    const std::string& regionId, const std::string& roleName);

// Gives the client the package's endpoint map (made once, empty) and the type "regional".
void SetEndpointDataToClient(sdk::Client& client);

// Sets the client's public field of that name (SourceIp, SecureTransport, EndpointMap,
// EndpointType, Network, Domain) to value when it has the field's type; anything else is
// ignored.
using PropertyValue = std::variant<std::string, std::map<std::string, std::string>>;
void SetClientProperty(sdk::Client& client, std::string_view name, PropertyValue value);

}  // namespace morvex::sdk::services::jyv
