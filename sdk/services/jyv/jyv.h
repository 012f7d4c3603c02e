// Package jyv: the client of the cloud's orchestration service, with every operation of the
// service (its parameter store among them) as a blocking call, a channel form and a callback
// form. Every request goes through the SDK client's pipeline; the endpoint is the regional
// rule ("jyv", "-vpc" on VPC instances). The records are in records.h, the shared core in
// operation.h. Depends on base and the sdk packages.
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
#include "sdk/responses/responses.h"
#include "sdk/services/jyv/records.h"

namespace morvex::sdk::services::jyv {

inline constexpr std::string_view kEndpointType = "regional";

// The request constructors of every operation: Create<Operation>Request gives a request as
// the service expects it (product "jyv", version "2019-06-01", the operation's name as
// action, POST, JSON, every field empty).
#define JYV_OPERATION(Op) std::shared_ptr<Op##Request> Create##Op##Request();
#include "sdk/services/jyv/operations.def"

// The client of the orchestration service: the SDK client with three methods per operation
// Op. Op(request) sends the request on the caller's thread and gives the reply record (also
// after a failure) and the error. OpWithChan(request) and OpWithCallback(request, callback)
// run the same call on the client's pool (EnableAsync): the first gives a response and an
// error channel, of which exactly one gets an element before both are closed; the second
// calls the callback with the reply record and the error, then yields 1 on its channel.
// Without a running pool (never enabled, or shut down) both give the refusal
// "SDK.AsyncFunctionNotEnabled" before they return: on the error channel (both channels
// closed), or to the callback on the caller's thread with no reply record, and 0. The
// request belongs to the call until its outcome has arrived.
class Client : public sdk::Client {
 public:
#define JYV_OPERATION(Op)                                                                 \
  CallResult<Op##Response> Op(Op##Request& request);                                      \
  ChanResult<Op##Response> Op##WithChan(std::shared_ptr<Op##Request> request);            \
  std::shared_ptr<base::Chan<int>> Op##WithCallback(std::shared_ptr<Op##Request> request, \
                                                    Callback<Op##Response> callback);
#include "sdk/services/jyv/operations.def"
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
