// The shared core of the orchestration-service client. Every operation's request and reply
// record derives from OperationRequest or OperationResponse and is described by a table of
// its fields (name, kind, where the field lies, the record it holds); the core flattens
// requests into query parameters, decodes replies and runs the blocking, channel and
// callback forms over these bases alone. The typed records and methods (records.h, jyv.h)
// are thin wrappers made from one declaration per operation (operations.def).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"
#include "sdk/client.h"
#include "sdk/requests/requests.h"
#include "sdk/responses/responses.h"

namespace morvex::sdk::services::jyv {

inline constexpr std::string_view kProduct = "jyv";
inline constexpr std::string_view kApiVersion = "2019-06-01";

// A free JSON object: text keys, values of any JSON kind.
using JsonMap = std::map<std::string, jsonutil::Value>;

// The kind of a field, which fixes its C++ type (FieldType) and how it travels.
enum class Kind : uint8_t {
  kText,         // std::string, both ways
  kInteger,      // requests::Integer: a request's number, sent as its text
  kBoolean,      // requests::Boolean: a request's truth value, sent as its text
  kOptionalMap,  // a request's JSON object, sent as its JSON text when present ("{}" if empty)
  kList,         // texts: Name.1, Name.2, ... in a request; a JSON array of texts in a reply
  kInt32,        // reply numbers and truth values, read by the tolerant reader
  kInt64,
  kBool,
  kMap,         // a reply's JSON object
  kMapList,     // a reply's list of JSON objects
  kRecord,      // one nested record (reply)
  kRecordList,  // nested records: Name.1.Field, ... in a request; a JSON array in a reply
};

template <Kind K>
struct FieldTypeOf;
template <>
struct FieldTypeOf<Kind::kText> : std::type_identity<std::string> {};
template <>
struct FieldTypeOf<Kind::kInteger> : std::type_identity<requests::Integer> {};
template <>
struct FieldTypeOf<Kind::kBoolean> : std::type_identity<requests::Boolean> {};
template <>
struct FieldTypeOf<Kind::kOptionalMap> : std::type_identity<std::optional<JsonMap>> {};
template <>
struct FieldTypeOf<Kind::kList> : std::type_identity<std::vector<std::string>> {};
template <>
struct FieldTypeOf<Kind::kInt32> : std::type_identity<int32_t> {};
template <>
struct FieldTypeOf<Kind::kInt64> : std::type_identity<int64_t> {};
template <>
struct FieldTypeOf<Kind::kBool> : std::type_identity<bool> {};
template <>
struct FieldTypeOf<Kind::kMap> : std::type_identity<JsonMap> {};
template <>
struct FieldTypeOf<Kind::kMapList> : std::type_identity<std::vector<JsonMap>> {};
template <Kind K>
using FieldType = typename FieldTypeOf<K>::type;
// The type of a field holding the record R.
template <Kind K, typename R>
using NestedType = std::conditional_t<K == Kind::kRecord, R, std::vector<R>>;

struct RecordDesc;
class OperationRequest;
class OperationResponse;

// One field of a record.
struct FieldDesc {
  std::string_view name;
  Kind kind;
  // The field inside self: the record as its base (an OperationRequest* or
  // OperationResponse* for an operation's records, the nested record itself otherwise).
  void* (*at)(void* self);
  // The record of a kRecord or kRecordList field.
  const RecordDesc* record;
};

// A list of records (std::vector of the record) reached through its descriptor. A list is
// only ever replaced by one of n new records, so it never moves records around.
struct ListOps {
  std::size_t (*size)(const void* list);
  void* (*at)(void* list, std::size_t i);
  void (*reset)(void* list, std::size_t n);
};

struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
  ListOps list;  // for nested records
};

struct OperationDesc {
  std::string_view name;
  const RecordDesc* request;
  const RecordDesc* reply;
  OperationRequest* (*newRequest)();
  OperationResponse* (*newReply)();
};

// Every operation, in name order; one of them by name (nullptr when there is none).
std::span<const OperationDesc> Operations();
const OperationDesc* FindOperation(std::string_view name);

// The base of every operation's request record: an RPC request whose declared fields go into
// the query by their names, in declared order; empty texts, lists and absent maps are left
// out.
class OperationRequest : public requests::RpcRequest {
 public:
  ~OperationRequest() override;
  const OperationDesc& Operation() const { return *op_; }
  base::Result<void> InitParams() override;
  std::string TypeName() const override;

 protected:
  explicit OperationRequest(const OperationDesc& op);
  OperationRequest(const OperationRequest&);
  OperationRequest& operator=(const OperationRequest&);

 private:
  const OperationDesc* op_;
};

// The base of every operation's reply record: the base response, and the declared fields
// filled from the JSON members (or XML elements) of their names.
class OperationResponse : public responses::BaseResponse {
 public:
  ~OperationResponse() override;
  const OperationDesc& Operation() const { return *op_; }
  bool decodesBody() const override { return true; }
  base::Result<void> decodeJson(const jsonutil::Value& body) override;
  base::Result<void> decodeXml(const responses::XmlNode& root) override;

 protected:
  explicit OperationResponse(const OperationDesc& op);
  OperationResponse(const OperationResponse&);
  OperationResponse& operator=(const OperationResponse&);

 private:
  const OperationDesc* op_;
};

// What a call gives: the response record (also after a failure, holding the reply's
// status and body) and the error, if any.
template <typename Response>
struct CallResult {
  std::shared_ptr<Response> response;
  std::optional<base::Error> err;
};

// The receiving end of a response channel of capacity 1, holding the responses of one
// operation; used like a pointer to the channel (responses->Recv()).
template <typename Response>
class ResponseChan {
 public:
  using Shared = std::shared_ptr<base::Chan<std::shared_ptr<OperationResponse>>>;
  using Item = std::optional<std::shared_ptr<Response>>;

  ResponseChan() = default;
  explicit ResponseChan(Shared chan) : chan_(std::move(chan)) {}

  Item Recv() const { return Cast(chan_->Recv()); }
  Item TryRecv() const { return Cast(chan_->TryRecv()); }
  template <typename Rep, typename Period>
  Item RecvFor(std::chrono::duration<Rep, Period> timeout) const {
    return Cast(chan_->RecvFor(timeout));
  }
  template <typename Clock, typename Duration>
  Item RecvUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    return Cast(chan_->RecvUntil(deadline));
  }
  bool Closed() const { return chan_->Closed(); }
  std::size_t Size() const { return chan_->Size(); }

  const ResponseChan* operator->() const { return this; }
  const Shared& shared() const { return chan_; }

 private:
  static Item Cast(std::optional<std::shared_ptr<OperationResponse>> v) {
    if (!v) return std::nullopt;
    return std::static_pointer_cast<Response>(std::move(*v));
  }
  Shared chan_;
};

// The two channels of a channel form: exactly one element arrives on one of them, then
// both are closed.
template <typename Response>
struct ChanResult {
  ResponseChan<Response> responses;
  std::shared_ptr<base::Chan<base::Error>> errors;
};

template <typename Response>
using Callback = std::function<void(std::shared_ptr<Response>, std::optional<base::Error>)>;

// A callback of some operation's form, called with its reply as the base.
class ReplyHandler {
 public:
  virtual ~ReplyHandler() = default;
  virtual void operator()(std::shared_ptr<OperationResponse> response,
                          std::optional<base::Error> err) = 0;
};

// A request of the operation as the request constructors make it: product "jyv", version
// "2019-06-01", the operation's name as action, POST, JSON, every field empty.
std::shared_ptr<OperationRequest> NewRequest(const OperationDesc& op);

// The three forms over the bases. A request without product or action (never set up with
// InitWithApiInfo) is refused with a client error before anything is sent.
CallResult<OperationResponse> Call(sdk::Client& client, OperationRequest& request);
ChanResult<OperationResponse> CallWithChan(sdk::Client& client,
                                           std::shared_ptr<OperationRequest> request);
// handler: none for no callback.
std::shared_ptr<base::Chan<int>> CallWithCallback(sdk::Client& client,
                                                  std::shared_ptr<OperationRequest> request,
                                                  std::unique_ptr<ReplyHandler> handler);

}  // namespace morvex::sdk::services::jyv
