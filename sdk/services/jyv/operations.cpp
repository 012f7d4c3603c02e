// The descriptor tables, request constructors and typed client methods of every operation,
// each expanded from its one declaration in operations.def. Each method is a cast around
// the shared core (operation.cpp).
#include <algorithm>
#include <iterator>

#include "sdk/services/jyv/jyv.h"

namespace morvex::sdk::services::jyv {
namespace {

// The field `member` of the record Self, reached from the record as its base Erased.
template <typename Self, typename Erased, typename M, M Self::*member>
void* At(void* self) {
  return &(static_cast<Self*>(static_cast<Erased*>(self))->*member);
}

// How a list of Self is reached; nothing for an operation's own records.
template <typename Self, typename Erased>
constexpr ListOps ListOpsOf() {
  if constexpr (std::is_same_v<Self, Erased>) {
    using List = std::vector<Self>;
    return {[](const void* list) { return static_cast<const List*>(list)->size(); },
            [](void* list, std::size_t i) -> void* { return &(*static_cast<List*>(list))[i]; },
            [](void* list, std::size_t n) { *static_cast<List*>(list) = List(n); }};
  } else {
    return {};
  }
}

// Each record's table: its fields, then an empty entry that closes the list.
// clang-format off
#define JYV_DESC_BEGIN(Name, SelfType, ErasedType)                                           \
  struct Name##Desc {                                                                        \
    using Self = SelfType;                                                                   \
    using Erased = ErasedType;                                                               \
    static constexpr std::string_view kName = #SelfType;                                     \
    static constexpr FieldDesc kFields[] = {
#define JYV_DESC_END()                                                                       \
    {}};                                                                                     \
    static constexpr RecordDesc kRecord{                                                     \
        kName, std::span<const FieldDesc>(kFields, std::size(kFields) - 1),                  \
        ListOpsOf<Self, Erased>()};                                                          \
  };
#define JYV_RECORD(R) JYV_DESC_BEGIN(R, R, R)
#define JYV_OPERATION(Op) JYV_DESC_BEGIN(Op##Request, Op##Request, OperationRequest)
#define JYV_REPLY(Op) JYV_DESC_END() JYV_DESC_BEGIN(Op##Response, Op##Response, OperationResponse)
#define JYV_END() JYV_DESC_END()
#define JYV_FIELD(Name, K) \
  {#Name, Kind::k##K, &At<Self, Erased, decltype(Self::Name), &Self::Name>, nullptr},
#define JYV_NESTED(Name, K, R) \
  {#Name, Kind::k##K, &At<Self, Erased, decltype(Self::Name), &Self::Name>, &R##Desc::kRecord},
// clang-format on
#include "sdk/services/jyv/operations.def"
#undef JYV_DESC_BEGIN
#undef JYV_DESC_END

template <typename R>
OperationRequest* NewRecord() {
  return new R;
}
template <typename R>
OperationResponse* NewReply() {
  return new R;
}

enum class OperationId : std::size_t {
#define JYV_OPERATION(Op) k##Op,
#include "sdk/services/jyv/operations.def"
};

constexpr OperationDesc kOperations[] = {
#define JYV_OPERATION(Op)                                                               \
  {#Op, &Op##RequestDesc::kRecord, &Op##ResponseDesc::kRecord, &NewRecord<Op##Request>, \
   &NewReply<Op##Response>},
#include "sdk/services/jyv/operations.def"
};

constexpr const OperationDesc& OperationOf(OperationId id) {
  return kOperations[static_cast<std::size_t>(id)];
}

template <typename Response>
CallResult<Response> Typed(CallResult<OperationResponse> result) {
  return {std::static_pointer_cast<Response>(std::move(result.response)), std::move(result.err)};
}

template <typename Response>
ChanResult<Response> Typed(ChanResult<OperationResponse> chans) {
  return {ResponseChan<Response>(chans.responses.shared()), std::move(chans.errors)};
}

// The caller's callback, called with the reply as its own record type.
template <typename Response>
class TypedHandler final : public ReplyHandler {
 public:
  explicit TypedHandler(Callback<Response> callback) : callback_(std::move(callback)) {}
  void operator()(std::shared_ptr<OperationResponse> response,
                  std::optional<base::Error> err) override {
    callback_(std::static_pointer_cast<Response>(std::move(response)), std::move(err));
  }

 private:
  Callback<Response> callback_;
};

template <typename Response>
std::unique_ptr<ReplyHandler> Untyped(Callback<Response> callback) {
  if (!callback) return nullptr;
  return std::unique_ptr<ReplyHandler>(new TypedHandler<Response>(std::move(callback)));
}

}  // namespace

std::span<const OperationDesc> Operations() { return kOperations; }

const OperationDesc* FindOperation(std::string_view name) {
  auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                         [&](const OperationDesc& op) { return op.name == name; });
  return it == std::end(kOperations) ? nullptr : &*it;
}

#define JYV_OPERATION(Op)                                                                         \
  Op##Request::Op##Request() : OperationRequest(OperationOf(OperationId::k##Op)) {}               \
  Op##Response::Op##Response() : OperationResponse(OperationOf(OperationId::k##Op)) {}            \
  std::shared_ptr<Op##Request> Create##Op##Request() {                                            \
    return std::static_pointer_cast<Op##Request>(NewRequest(OperationOf(OperationId::k##Op)));    \
  }                                                                                               \
  CallResult<Op##Response> Client::Op(Op##Request& request) {                                     \
    return Typed<Op##Response>(Call(*this, request));                                             \
  }                                                                                               \
  ChanResult<Op##Response> Client::Op##WithChan(std::shared_ptr<Op##Request> request) {           \
    return Typed<Op##Response>(CallWithChan(*this, std::move(request)));                          \
  }                                                                                               \
  std::shared_ptr<base::Chan<int>> Client::Op##WithCallback(std::shared_ptr<Op##Request> request, \
                                                            Callback<Op##Response> callback) {    \
    return CallWithCallback(*this, std::move(request), Untyped(std::move(callback)));             \
  }
#include "sdk/services/jyv/operations.def"

}  // namespace morvex::sdk::services::jyv
