#include "sdk/services/jyv/jyv.h"

#include <mutex>

namespace morvex::sdk::services::jyv {
namespace {

template <typename Request>
std::shared_ptr<Request> NewRequest(std::string_view action) {
  auto request = std::make_shared<Request>();
  request->InitWithApiInfo(std::string(kProduct), std::string(kApiVersion), std::string(action), "",
                           "");
  request->Base().Method = "POST";
  return request;
}

template <typename Response, typename Request>
CallResult<Response> Call(sdk::Client& client, Request& request) {
  CallResult<Response> result{std::make_shared<Response>(), std::nullopt};
  auto done = client.DoAction(request, *result.response);
  if (!done) result.err = done.error();
  return result;
}

// Closes the channels when the task ends, also when it ends abnormally.
template <typename Response>
struct ChanCloser {
  ChanResult<Response> chans;
  ~ChanCloser() {
    chans.errors->Close();
    chans.responses->Close();
  }
};

struct IntCloser {
  std::shared_ptr<base::Chan<int>> chan;
  ~IntCloser() { chan->Close(); }
};

template <typename Response, typename Request>
ChanResult<Response> WithChan(sdk::Client& client, std::shared_ptr<Request> request) {
  ChanResult<Response> chans{std::make_shared<base::Chan<std::shared_ptr<Response>>>(1),
                             std::make_shared<base::Chan<base::Error>>(1)};
  auto queued = client.AddAsyncTask([&client, request, chans] {
    ChanCloser<Response> closer{chans};
    auto result = Call<Response>(client, *request);
    if (result.err) {
      chans.errors->Send(*result.err);
    } else {
      chans.responses->Send(result.response);
    }
  });
  if (!queued) {
    chans.errors->Send(queued.error());
    chans.responses->Close();
    chans.errors->Close();
  }
  return chans;
}

template <typename Response, typename Request>
std::shared_ptr<base::Chan<int>> WithCallback(sdk::Client& client, std::shared_ptr<Request> request,
                                              Callback<Response> callback) {
  auto done = std::make_shared<base::Chan<int>>(1);
  auto queued = client.AddAsyncTask([&client, request, callback, done] {
    IntCloser closer{done};
    auto result = Call<Response>(client, *request);
    if (callback) callback(result.response, result.err);
    done->Send(1);
  });
  if (!queued) {
    if (callback) callback(nullptr, queued.error());
    done->Send(0);
    done->Close();
  }
  return done;
}

}  // namespace

std::shared_ptr<GetParameterRequest> CreateGetParameterRequest() {
  return NewRequest<GetParameterRequest>("GetParameter");
}

std::shared_ptr<GetSecretParameterRequest> CreateGetSecretParameterRequest() {
  return NewRequest<GetSecretParameterRequest>("GetSecretParameter");
}

CallResult<GetParameterResponse> Client::GetParameter(GetParameterRequest& request) {
  return Call<GetParameterResponse>(*this, request);
}

ChanResult<GetParameterResponse> Client::GetParameterWithChan(
    std::shared_ptr<GetParameterRequest> request) {
  return WithChan<GetParameterResponse>(*this, std::move(request));
}

std::shared_ptr<base::Chan<int>> Client::GetParameterWithCallback(
    std::shared_ptr<GetParameterRequest> request, Callback<GetParameterResponse> callback) {
  return WithCallback<GetParameterResponse>(*this, std::move(request), std::move(callback));
}

CallResult<GetSecretParameterResponse> Client::GetSecretParameter(
    GetSecretParameterRequest& request) {
  return Call<GetSecretParameterResponse>(*this, request);
}

ChanResult<GetSecretParameterResponse> Client::GetSecretParameterWithChan(
    std::shared_ptr<GetSecretParameterRequest> request) {
  return WithChan<GetSecretParameterResponse>(*this, std::move(request));
}

std::shared_ptr<base::Chan<int>> Client::GetSecretParameterWithCallback(
    std::shared_ptr<GetSecretParameterRequest> request,
    Callback<GetSecretParameterResponse> callback) {
  return WithCallback<GetSecretParameterResponse>(*this, std::move(request), std::move(callback));
}

std::pair<std::shared_ptr<Client>, std::optional<base::Error>> NewClientWithFyxQuibRole(
    const std::string& regionId, const std::string& roleName) {
  auto client = std::make_shared<Client>();
  auto init = client->InitWithFyxQuibRole(regionId, roleName);
  SetEndpointDataToClient(*client);
  if (!init) return {client, init.error()};
  return {client, std::nullopt};
}

void SetEndpointDataToClient(sdk::Client& client) {
  // One map for every client of the package, made on first use; nothing adds entries.
  static const auto endpointMap = std::make_shared<const sdk::SharedEndpointMap::Map>();
  client.EndpointMap = sdk::SharedEndpointMap(endpointMap);
  client.EndpointType = std::string(kEndpointType);
}

void SetClientProperty(sdk::Client& client, std::string_view name, PropertyValue value) {
  if (auto* map = std::get_if<std::map<std::string, std::string>>(&value)) {
    if (name == "EndpointMap") client.EndpointMap = std::move(*map);
    return;
  }
  std::string& text = std::get<std::string>(value);
  if (name == "SourceIp") {
    client.SourceIp = std::move(text);
  } else if (name == "SecureTransport") {
    client.SecureTransport = std::move(text);
  } else if (name == "EndpointType") {
    client.EndpointType = std::move(text);
  } else if (name == "Network") {
    client.Network = std::move(text);
  } else if (name == "Domain") {
    client.Domain = std::move(text);
  }
}

}  // namespace morvex::sdk::services::jyv
