#include "sdk/services/jyv/operation.h"

#include <cstdint>
#include <limits>

#include "common/util/jsonutil/fields.h"
#include "sdk/errors/errors.h"
#include "sdk/requests/params.h"
#include "sdk/responses/json_reader.h"
#include "sdk/responses/xml_reader.h"

namespace morvex::sdk::services::jyv {
namespace {

using jsonutil::Value;
using requests::params_detail::AddParam;

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "text";
    case Kind::kInteger:
      return "integer text";
    case Kind::kBoolean:
      return "boolean text";
    case Kind::kOptionalMap:
      return "optional map";
    case Kind::kList:
      return "list";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kBool:
      return "bool";
    case Kind::kMap:
      return "map";
    case Kind::kMapList:
      return "list of maps";
    case Kind::kRecord:
      return "record";
    case Kind::kRecordList:
      return "list of records";
  }
  return "unknown";
}

base::Error Misdeclared(const FieldDesc& field) {
  return requests::params_detail::Misdeclared(field.name, KindName(field.kind));
}

const FieldDesc* FindField(const RecordDesc& record, std::string_view name) {
  for (const FieldDesc& field : record.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

template <typename T>
T& As(void* at) {
  return *static_cast<T*>(at);
}

// --- requests ---

base::Result<void> Flatten(const RecordDesc& record, void* self, requests::VyqRequest& request,
                           const std::string& prefix) {
  using requests::kQuery;
  for (const FieldDesc& field : record.fields) {
    const std::string key = prefix + std::string(field.name);
    void* at = field.at(self);
    base::Result<void> added;
    switch (field.kind) {
      case Kind::kText:
        added = AddParam(request, kQuery, key, As<std::string>(at));
        break;
      case Kind::kInteger:
        added = AddParam(request, kQuery, key, As<requests::Integer>(at).Text());
        break;
      case Kind::kBoolean:
        added = AddParam(request, kQuery, key, As<requests::Boolean>(at).Text());
        break;
      case Kind::kOptionalMap: {
        const auto& map = As<std::optional<JsonMap>>(at);
        if (!map) break;
        auto text = requests::params_detail::JsonText(jsonutil::ToValue(*map));
        if (!text) return base::Fail(text.error());
        added = AddParam(request, kQuery, key, std::move(*text));
        break;
      }
      case Kind::kList: {
        const auto& list = As<std::vector<std::string>>(at);
        for (std::size_t i = 0; i < list.size() && added; ++i) {
          added = AddParam(request, kQuery, key + "." + std::to_string(i + 1), list[i]);
        }
        break;
      }
      case Kind::kRecordList: {
        const RecordDesc& nested = *field.record;
        const std::size_t count = nested.list.size(at);
        for (std::size_t i = 0; i < count && added; ++i) {
          added = Flatten(nested, nested.list.at(at, i), request,
                          key + "." + std::to_string(i + 1) + ".");
        }
        break;
      }
      default:
        return base::Fail(Misdeclared(field));
    }
    if (!added) return added;
  }
  return {};
}

// --- replies ---

namespace reader = responses::reader_detail;

template <typename N>
base::Result<void> DecodeNumber(const Value& v, void* at, const std::string& path) {
  auto n = reader::DecodeSigned(v, std::numeric_limits<N>::min(), std::numeric_limits<N>::max(),
                                reader::WidthName<N>(), path);
  if (!n) return base::Fail(n.error());
  As<N>(at) = static_cast<N>(*n);
  return {};
}

base::Result<void> DecodeRecordJson(const Value& v, const RecordDesc& record, void* self,
                                    const std::string& path);

base::Result<void> DecodeFieldJson(const Value& v, const FieldDesc& field, void* at,
                                   const std::string& path) {
  switch (field.kind) {
    case Kind::kText:
      return reader::DecodeText(v, As<std::string>(at), path);
    case Kind::kInt32:
      return DecodeNumber<int32_t>(v, at, path);
    case Kind::kInt64:
      return DecodeNumber<int64_t>(v, at, path);
    case Kind::kBool:
      return reader::DecodeBool(v, As<bool>(at), path);
    case Kind::kMap:
      return responses::DecodeJson(v, As<JsonMap>(at), path);
    case Kind::kList:
      return responses::DecodeJson(v, As<std::vector<std::string>>(at), path);
    case Kind::kMapList:
      return responses::DecodeJson(v, As<std::vector<JsonMap>>(at), path);
    case Kind::kRecord:
      return DecodeRecordJson(v, *field.record, at, path);
    case Kind::kRecordList: {
      const ListOps& list = field.record->list;
      if (v.kind == Value::Kind::kNull) {
        list.reset(at, 0);
        return {};
      }
      if (v.kind != Value::Kind::kArray) {
        return base::Fail(reader::DecodeError("list", "not an array", path));
      }
      list.reset(at, v.items.size());
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        auto r = DecodeRecordJson(v.items[i], *field.record, list.at(at, i),
                                  jsonutil::IndexPath(path, i));
        if (!r) return r;
      }
      return {};
    }
    default:
      return base::Fail(Misdeclared(field));
  }
}

base::Result<void> DecodeRecordJson(const Value& v, const RecordDesc& record, void* self,
                                    const std::string& path) {
  if (v.kind == Value::Kind::kNull) return {};
  if (v.kind != Value::Kind::kObject) {
    return base::Fail(reader::DecodeError("record", "not an object", path));
  }
  for (const auto& [key, member] : v.members) {
    const FieldDesc* field = FindField(record, key);
    if (field == nullptr) continue;
    auto r = DecodeFieldJson(member, *field, field->at(self), jsonutil::ChildPath(path, key));
    if (!r) return r;
  }
  return {};
}

template <typename N>
base::Result<void> ParseNumber(const responses::XmlNode& node, void* at, const std::string& path) {
  auto n = responses::xml_detail::ParseSigned(node.text, std::numeric_limits<N>::min(),
                                              std::numeric_limits<N>::max(), path);
  if (!n) return base::Fail(n.error());
  As<N>(at) = static_cast<N>(*n);
  return {};
}

base::Result<void> DecodeRecordXml(const responses::XmlNode& node, const RecordDesc& record,
                                   void* self, const std::string& path);

// An element fills its field; a repeated element adds one item to a list each time. Maps
// have no XML form and are left as they are.
base::Result<void> DecodeFieldXml(const responses::XmlNode& node, const FieldDesc& field, void* at,
                                  const std::string& path) {
  switch (field.kind) {
    case Kind::kText:
      As<std::string>(at) = node.text;
      return {};
    case Kind::kInt32:
      return ParseNumber<int32_t>(node, at, path);
    case Kind::kInt64:
      return ParseNumber<int64_t>(node, at, path);
    case Kind::kBool: {
      auto b = responses::xml_detail::ParseBool(node.text, path);
      if (!b) return base::Fail(b.error());
      As<bool>(at) = *b;
      return {};
    }
    case Kind::kList:
      As<std::vector<std::string>>(at).push_back(node.text);
      return {};
    case Kind::kMap:
    case Kind::kMapList:
      return {};
    case Kind::kRecord:
      return DecodeRecordXml(node, *field.record, at, path);
    default:
      return base::Fail(Misdeclared(field));
  }
}

// A list of records gets one record per element of its name, made at once and then filled
// in order.
base::Result<void> DecodeRecordXml(const responses::XmlNode& node, const RecordDesc& record,
                                   void* self, const std::string& path) {
  std::vector<std::size_t> filled(record.fields.size(), 0);
  for (const auto& child : node.children) {
    const FieldDesc* field = FindField(record, child.name);
    if (field != nullptr && field->kind == Kind::kRecordList)
      ++filled[field - record.fields.data()];
  }
  for (std::size_t i = 0; i < filled.size(); ++i) {
    const FieldDesc& field = record.fields[i];
    if (filled[i] > 0) field.record->list.reset(field.at(self), filled[i]);
    filled[i] = 0;
  }
  for (const auto& child : node.children) {
    const FieldDesc* field = FindField(record, child.name);
    if (field == nullptr) continue;
    const std::string at = responses::xml_detail::ChildPath(path, child.name);
    base::Result<void> r;
    if (field->kind == Kind::kRecordList) {
      std::size_t& n = filled[field - record.fields.data()];
      void* list = field->at(self);
      r = DecodeRecordXml(child, *field->record, field->record->list.at(list, n),
                          jsonutil::IndexPath(at, n));
      ++n;
    } else {
      r = DecodeFieldXml(child, *field, field->at(self), at);
    }
    if (!r) return r;
  }
  return {};
}

// --- the forms ---

using ResponseQueue = base::Chan<std::shared_ptr<OperationResponse>>;

// Closes the channels when the task ends, also when it ends abnormally.
struct ChanCloser {
  std::shared_ptr<ResponseQueue> responses;
  std::shared_ptr<base::Chan<base::Error>> errors;
  ~ChanCloser() {
    errors->Close();
    responses->Close();
  }
};

struct IntCloser {
  std::shared_ptr<base::Chan<int>> chan;
  ~IntCloser() { chan->Close(); }
};

}  // namespace

OperationRequest::OperationRequest(const OperationDesc& op) : op_(&op) {}
OperationRequest::OperationRequest(const OperationRequest&) = default;
OperationRequest& OperationRequest::operator=(const OperationRequest&) = default;
OperationRequest::~OperationRequest() = default;

OperationResponse::OperationResponse(const OperationDesc& op) : op_(&op) {}
OperationResponse::OperationResponse(const OperationResponse&) = default;
OperationResponse& OperationResponse::operator=(const OperationResponse&) = default;
OperationResponse::~OperationResponse() = default;

base::Result<void> OperationRequest::InitParams() {
  return Flatten(*op_->request, this, *this, "");
}

std::string OperationRequest::TypeName() const { return std::string(op_->request->name); }

base::Result<void> OperationResponse::decodeJson(const jsonutil::Value& body) {
  return DecodeRecordJson(body, *op_->reply, static_cast<OperationResponse*>(this), "");
}

base::Result<void> OperationResponse::decodeXml(const responses::XmlNode& root) {
  return DecodeRecordXml(root, *op_->reply, static_cast<OperationResponse*>(this), "");
}

std::shared_ptr<OperationRequest> NewRequest(const OperationDesc& op) {
  std::shared_ptr<OperationRequest> request(op.newRequest());
  request->InitWithApiInfo(std::string(kProduct), std::string(kApiVersion), std::string(op.name),
                           "", "");
  request->Base().Method = "POST";
  return request;
}

CallResult<OperationResponse> Call(sdk::Client& client, OperationRequest& request) {
  CallResult<OperationResponse> result{
      std::shared_ptr<OperationResponse>(request.Operation().newReply()), std::nullopt};
  if (request.GetProduct().empty() || request.GetActionName().empty()) {
    result.err = errors::NewClientError(
        std::string(errors::kDefaultClientErrorCode),
        "the " + request.TypeName() +
            " is not set up: it has no product or action (see InitWithApiInfo); nothing was sent");
    return result;
  }
  auto done = client.DoAction(request, *result.response);
  if (!done) result.err = done.error();
  return result;
}

ChanResult<OperationResponse> CallWithChan(sdk::Client& client,
                                           std::shared_ptr<OperationRequest> request) {
  auto responses = std::make_shared<ResponseQueue>(1);
  auto errors = std::make_shared<base::Chan<base::Error>>(1);
  auto queued = client.AddAsyncTask([&client, request, responses, errors] {
    ChanCloser closer{responses, errors};
    auto result = Call(client, *request);
    if (result.err) {
      errors->Send(*result.err);
    } else {
      responses->Send(result.response);
    }
  });
  if (!queued) {
    errors->Send(queued.error());
    responses->Close();
    errors->Close();
  }
  return {ResponseChan<OperationResponse>(responses), errors};
}

std::shared_ptr<base::Chan<int>> CallWithCallback(sdk::Client& client,
                                                  std::shared_ptr<OperationRequest> request,
                                                  std::unique_ptr<ReplyHandler> handler) {
  std::shared_ptr<ReplyHandler> callback = std::move(handler);
  auto done = std::make_shared<base::Chan<int>>(1);
  auto queued = client.AddAsyncTask([&client, request, callback, done] {
    IntCloser closer{done};
    auto result = Call(client, *request);
    if (callback) (*callback)(result.response, result.err);
    done->Send(1);
  });
  if (!queued) {
    if (callback) (*callback)(nullptr, queued.error());
    done->Send(0);
    done->Close();
  }
  return done;
}

}  // namespace morvex::sdk::services::jyv
