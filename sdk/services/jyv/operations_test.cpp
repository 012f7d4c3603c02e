// The operations against a data file transcribed apart from the code (JYV_OPERATIONS_JSON):
// every declared name and kind, every request field on the wire and every reply member in
// the record, then the edge cases, the three forms and the secret values in the trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "sdk/errors/errors.h"
#include "sdk/services/jyv/jyv.h"
#include "sdk/utils/utils.h"
#include "testing/doubles/child.h"
#include "testing/doubles/scoped_env.h"
#include "testing/server/fake_server.h"

namespace morvex::sdk::services::jyv {
namespace {

using doubles::ScopedEnv;
using jsonutil::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// --- the data file ---

struct FileField {
  std::string name;
  std::string kind;
};
using FileFields = std::vector<FileField>;

struct FileOperation {
  std::string name;
  FileFields request;
  FileFields reply;
};

struct DataFile {
  std::vector<FileOperation> operations;
  std::map<std::string, FileFields> records;
};

FileFields ReadFields(const Value& list) {
  FileFields out;
  for (const auto& pair : list.items) out.push_back({pair.items.at(0).text, pair.items.at(1).text});
  return out;
}

const DataFile& Data() {
  static const DataFile data = [] {
    DataFile d;
    auto text = base::ReadFile(JYV_OPERATIONS_JSON);
    if (!text) throw std::runtime_error(text.error().Message());
    auto root = jsonutil::Parse(*text);
    if (!root) throw std::runtime_error(root.error().Message());
    for (const auto& op : jsonutil::FindMember(*root, "operations")->items) {
      d.operations.push_back({jsonutil::FindMember(op, "name")->text,
                              ReadFields(*jsonutil::FindMember(op, "request")),
                              ReadFields(*jsonutil::FindMember(op, "reply"))});
    }
    for (const auto& [name, fields] : jsonutil::FindMember(*root, "records")->members) {
      d.records[name] = ReadFields(fields);
    }
    return d;
  }();
  return data;
}

// --- declarations against the file ---

// The file's word for a declared kind; request and reply kinds are told apart, so a reply
// kind in a request (or the reverse) matches nothing.
std::string FileKind(const FieldDesc& field, bool request) {
  auto side = [&](bool requestKind, std::string word) {
    return requestKind == request ? word : "(" + word + " of the other side)";
  };
  switch (field.kind) {
    case Kind::kText:
      return "text";
    case Kind::kList:
      return "list";
    case Kind::kInteger:
      return side(true, "integer");
    case Kind::kBoolean:
      return side(true, "boolean");
    case Kind::kOptionalMap:
      return side(true, "map");
    case Kind::kInt32:
    case Kind::kInt64:
      return side(false, "integer");
    case Kind::kBool:
      return side(false, "boolean");
    case Kind::kMap:
      return side(false, "map");
    case Kind::kMapList:
      return side(false, "list:map");
    case Kind::kRecord:
      return side(false, "record:" + std::string(field.record->name));
    case Kind::kRecordList:
      return "list:" + std::string(field.record->name);
  }
  return "?";
}

std::vector<std::string> Declared(const RecordDesc& record, bool request) {
  std::vector<std::string> out;
  for (const auto& f : record.fields)
    out.push_back(std::string(f.name) + " " + FileKind(f, request));
  return out;
}

std::vector<std::string> Listed(const FileFields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name + " " + f.kind);
  return out;
}

// The declared field of that name whose kind is the file's, or nullptr (with a failure).
const FieldDesc* FieldFor(const RecordDesc& record, const FileField& file, bool request,
                          const std::string& path) {
  for (const auto& f : record.fields) {
    if (f.name != file.name) continue;
    if (FileKind(f, request) == file.kind) return &f;
    ADD_FAILURE() << path << file.name << " is declared as " << FileKind(f, request)
                  << ", listed as " << file.kind;
    return nullptr;
  }
  ADD_FAILURE() << path << file.name << " (" << file.kind << ") is not declared";
  return nullptr;
}

void CompareRecords(const RecordDesc& record, bool request, std::set<std::string>& seen) {
  const std::string name(record.name);
  auto listed = Data().records.find(name);
  if (listed == Data().records.end()) {
    ADD_FAILURE() << "record " << name << " is not in the data file";
    return;
  }
  if (seen.insert(name).second) {
    EXPECT_EQ(Declared(record, request), Listed(listed->second)) << "record " << name;
  }
  for (const auto& f : record.fields) {
    if (f.record != nullptr) CompareRecords(*f.record, request, seen);
  }
}

TEST(OperationsTableTest, EveryOperationAndRecordIsDeclaredAsListed) {
  std::set<std::string> listed;
  for (const auto& op : Data().operations) listed.insert(op.name);
  std::set<std::string> declared;
  for (const auto& op : Operations()) declared.insert(std::string(op.name));
  EXPECT_EQ(declared, listed);
  EXPECT_EQ(Operations().size(), 63u);

  std::set<std::string> records;
  for (const auto& op : Data().operations) {
    const OperationDesc* desc = FindOperation(op.name);
    if (desc == nullptr) continue;
    EXPECT_EQ(Declared(*desc->request, true), Listed(op.request)) << op.name << " request";
    EXPECT_EQ(Declared(*desc->reply, false), Listed(op.reply)) << op.name << " reply";
    for (bool request : {true, false}) {
      for (const auto& f : (request ? desc->request : desc->reply)->fields) {
        if (f.record != nullptr) CompareRecords(*f.record, request, records);
      }
    }
  }
  std::set<std::string> fileRecords;
  for (const auto& [name, fields] : Data().records) fileRecords.insert(name);
  EXPECT_EQ(records, fileRecords);
}

// --- the fake service ---

// The parameters every signed request carries, beside the operation's own.
const std::set<std::string> kCommonKeys = {"AccessKeyId",    "Action",        "Format",
                                           "RegionId",       "Signature",     "SignatureMethod",
                                           "SignatureNonce", "SignatureType", "SignatureVersion",
                                           "Timestamp",      "Version"};

// The query's pairs, key to value, both as sent (encoded).
std::map<std::string, std::string> QueryPairs(const std::string& query) {
  std::map<std::string, std::string> out;
  for (std::size_t start = 0; start < query.size();) {
    std::size_t amp = std::min(query.find('&', start), query.size());
    std::string pair = query.substr(start, amp - start);
    std::size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    start = amp + 1;
  }
  return out;
}

// The operation's own parameters of a request as the service read it.
std::map<std::string, std::string> OwnParams(const server::RecordedRequest& r) {
  auto pairs = QueryPairs(r.query);
  for (const auto& key : kCommonKeys) pairs.erase(key);
  return pairs;
}

// How a parameter looks on the wire.
std::pair<std::string, std::string> Encoded(const std::string& key, const std::string& value) {
  std::string pair = utils::GetUrlFormedMap({{key, value}});
  std::size_t eq = pair.find('=');
  return {pair.substr(0, eq), pair.substr(eq + 1)};
}

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest()
      : server_(server::ServerOptions{}, {"jyv.cn-test.localhost"}),
        suffix_("MORVEX_PELLON_API_DOMAIN_SUFFIX", "localhost:" + std::to_string(server_.Port())) {
    server_.SetReply("", "/", {200, R"({"RequestId":"r1"})"});
  }

  std::shared_ptr<Client> NewClient() {
    auto client = std::make_shared<Client>();
    auto init = client->InitWithAccessKey("cn-test", "ak-id", "ak-secret");
    EXPECT_TRUE(init) << init.error().Message();
    SetEndpointDataToClient(*client);
    auto pool = std::make_shared<requester::CertPool>();
    pool->AppendCertsFromPEM(server_.CA().CertPem());
    client->SetTransport(std::make_shared<requester::HTTPTransport>(requester::ProxyFunc{},
                                                                    requester::TLSConfig{pool}));
    return client;
  }

  server::RecordedRequest LastRequest() {
    auto all = server_.Requests();
    if (all.empty()) throw std::runtime_error("nothing was sent");
    return all.back();
  }

  server::FakeServer server_;
  ScopedEnv suffix_;
  ScopedEnv noProxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv noProxyLower_{"https_proxy", nullptr};
};

// --- requests: every field set, or none ---

// Sets every field the file lists with a value of its kind and notes the parameters that
// must be sent for it.
void SetFields(const FileFields& fields, const RecordDesc& record, void* self,
               const std::string& prefix, int& n, std::map<std::string, std::string>& expected) {
  for (const auto& file : fields) {
    const FieldDesc* f = FieldFor(record, file, true, prefix);
    if (f == nullptr) continue;
    const std::string key = prefix + file.name;
    const std::string token = std::to_string(++n);
    void* at = f->at(self);
    switch (f->kind) {
      case Kind::kText:
        *static_cast<std::string*>(at) = "t " + token + "&" + file.name;
        expected.insert(Encoded(key, "t " + token + "&" + file.name));
        break;
      case Kind::kInteger:
        *static_cast<requests::Integer*>(at) = token;
        expected.insert(Encoded(key, token));
        break;
      case Kind::kBoolean:
        *static_cast<requests::Boolean*>(at) = n % 2 == 0 ? "true" : "false";
        expected.insert(Encoded(key, n % 2 == 0 ? "true" : "false"));
        break;
      case Kind::kOptionalMap:
        *static_cast<std::optional<JsonMap>*>(at) =
            JsonMap{{"k", Value::String("v<" + token + ">")}, {"n", Value::Number(token)}};
        expected.insert(Encoded(key, R"({"k":"v\u003c)" + token + R"(\u003e","n":)" + token + "}"));
        break;
      case Kind::kList:
        *static_cast<std::vector<std::string>*>(at) = {"a" + token, "b" + token};
        expected.insert(Encoded(key + ".1", "a" + token));
        expected.insert(Encoded(key + ".2", "b" + token));
        break;
      case Kind::kRecordList: {
        const RecordDesc& nested = *f->record;
        nested.list.reset(at, 2);
        for (std::size_t i = 0; i < 2; ++i) {
          SetFields(Data().records.at(std::string(nested.name)), nested, nested.list.at(at, i),
                    key + "." + std::to_string(i + 1) + ".", n, expected);
        }
        break;
      }
      default:
        ADD_FAILURE() << key << ": no request kind";
    }
  }
}

TEST_F(OperationsTest, EveryRequestFieldIsSentUnderItsNameAndKind) {
  auto client = NewClient();
  for (const auto& op : Data().operations) {
    SCOPED_TRACE(op.name);
    const OperationDesc* desc = FindOperation(op.name);
    ASSERT_NE(desc, nullptr);

    auto empty = NewRequest(*desc);
    auto result = Call(*client, *empty);
    ASSERT_FALSE(result.err) << result.err->Message();
    auto sent = LastRequest();
    EXPECT_EQ(sent.HeaderValue("x-vyq-action"), op.name);
    EXPECT_EQ(QueryPairs(sent.query)["Action"], op.name);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_THAT(OwnParams(sent), ::testing::IsEmpty());

    auto full = NewRequest(*desc);
    int n = 0;
    std::map<std::string, std::string> expected;
    SetFields(op.request, *desc->request, static_cast<OperationRequest*>(full.get()), "", n,
              expected);
    result = Call(*client, *full);
    ASSERT_FALSE(result.err) << result.err->Message();
    EXPECT_EQ(OwnParams(LastRequest()), expected);
  }
}

// --- replies: every member ---

// A reply object with every listed member, numbers given as texts and texts (every other
// one) as numbers; the expected reading of each leaf goes into expected by path.
Value ReplyObject(const FileFields& fields, const std::string& path, int& n,
                  std::map<std::string, std::string>& expected) {
  Value object = Value::Object();
  for (const auto& file : fields) {
    const std::string at = path + file.name;
    const std::string token = std::to_string(++n);
    Value v;
    if (file.kind == "text") {
      v = n % 2 == 0 ? Value::Number(token) : Value::String("s" + token);
      expected[at] = n % 2 == 0 ? token : "s" + token;
    } else if (file.kind == "integer") {
      v = Value::String(token);
      expected[at] = token;
    } else if (file.kind == "boolean") {
      v = Value::String("TRUE");
      expected[at] = "true";
    } else if (file.kind == "map") {
      v = Value::Object();
      v.members.emplace_back("k", Value::Number(token));
      expected[at] = R"({"k":)" + token + "}";
    } else if (file.kind == "list") {
      v = Value::Array();
      v.items = {Value::String("a" + token), Value::Number(token)};
      expected[at] = R"(["a)" + token + R"(",")" + token + R"("])";
    } else if (file.kind == "list:map") {
      Value item = Value::Object();
      item.members.emplace_back("k", Value::String("v" + token));
      v = Value::Array();
      v.items = {item};
      expected[at] = R"([{"k":"v)" + token + R"("}])";
    } else if (file.kind.starts_with("record:")) {
      v = ReplyObject(Data().records.at(file.kind.substr(7)), at + ".", n, expected);
    } else if (file.kind.starts_with("list:")) {
      const auto& nested = Data().records.at(file.kind.substr(5));
      v = Value::Array();
      for (int i = 0; i < 2; ++i) {
        v.items.push_back(ReplyObject(nested, at + "[" + std::to_string(i) + "].", n, expected));
      }
      expected[at + "#"] = "2";
    } else {
      ADD_FAILURE() << at << ": unknown kind " << file.kind;
    }
    object.members.emplace_back(file.name, std::move(v));
  }
  return object;
}

// What the record holds for each listed leaf, by the same paths.
void ReadReply(const FileFields& fields, const RecordDesc& record, void* self,
               const std::string& path, std::map<std::string, std::string>& got) {
  for (const auto& file : fields) {
    const FieldDesc* f = FieldFor(record, file, false, path);
    if (f == nullptr) continue;
    const std::string at = path + file.name;
    void* field = f->at(self);
    switch (f->kind) {
      case Kind::kText:
        got[at] = *static_cast<std::string*>(field);
        break;
      case Kind::kInt32:
        got[at] = std::to_string(*static_cast<int32_t*>(field));
        break;
      case Kind::kInt64:
        got[at] = std::to_string(*static_cast<int64_t*>(field));
        break;
      case Kind::kBool:
        got[at] = *static_cast<bool*>(field) ? "true" : "false";
        break;
      case Kind::kMap:
        got[at] = *jsonutil::Write(jsonutil::ToValue(*static_cast<JsonMap*>(field)));
        break;
      case Kind::kList:
        got[at] =
            *jsonutil::Write(jsonutil::ToValue(*static_cast<std::vector<std::string>*>(field)));
        break;
      case Kind::kMapList:
        got[at] = *jsonutil::Write(jsonutil::ToValue(*static_cast<std::vector<JsonMap>*>(field)));
        break;
      case Kind::kRecord:
        ReadReply(Data().records.at(std::string(f->record->name)), *f->record, field, at + ".",
                  got);
        break;
      case Kind::kRecordList: {
        const RecordDesc& nested = *f->record;
        const std::size_t count = nested.list.size(field);
        got[at + "#"] = std::to_string(count);
        for (std::size_t i = 0; i < count; ++i) {
          ReadReply(Data().records.at(std::string(nested.name)), nested, nested.list.at(field, i),
                    at + "[" + std::to_string(i) + "].", got);
        }
        break;
      }
      default:
        ADD_FAILURE() << at << ": no reply kind";
    }
  }
}

TEST_F(OperationsTest, EveryReplyMemberFillsItsField) {
  auto client = NewClient();
  for (const auto& op : Data().operations) {
    SCOPED_TRACE(op.name);
    const OperationDesc* desc = FindOperation(op.name);
    ASSERT_NE(desc, nullptr);
    int n = 0;
    std::map<std::string, std::string> expected;
    Value body = ReplyObject(op.reply, "", n, expected);
    server_.SetReply("", "/", {200, *jsonutil::Write(body)});
    auto result = Call(*client, *NewRequest(*desc));
    ASSERT_FALSE(result.err) << result.err->Message();
    EXPECT_EQ(result.response->GetHttpStatus(), 200);
    std::map<std::string, std::string> got;
    ReadReply(op.reply, *desc->reply, static_cast<OperationResponse*>(result.response.get()), "",
              got);
    EXPECT_EQ(got, expected);
  }
}

// The same reply as XML elements fills the same text, number and record fields.
TEST_F(OperationsTest, AnXmlReplyFillsTheRecord) {
  server_.SetReply("", "/",
                   {200,
                    "<ListParametersResponse><RequestId>x1</RequestId><TotalCount>2</TotalCount>"
                    "<Parameters><Name>a</Name><ParameterVersion>3</ParameterVersion></Parameters>"
                    "<Parameters><Name>b</Name></Parameters></ListParametersResponse>"});
  auto client = NewClient();
  auto request = CreateListParametersRequest();
  request->Base().AcceptFormat = "XML";
  auto result = client->ListParameters(*request);
  ASSERT_FALSE(result.err) << result.err->Message();
  EXPECT_EQ(result.response->RequestId, "x1");
  EXPECT_EQ(result.response->TotalCount, 2);
  ASSERT_EQ(result.response->Parameters.size(), 2u);
  EXPECT_EQ(result.response->Parameters[0].ParameterVersion, "3");
  EXPECT_EQ(result.response->Parameters[1].Name, "b");
}

// --- the edge cases ---

TEST_F(OperationsTest, ListsAndFiltersAreNumberedFromOne) {
  auto client = NewClient();
  auto request = CreateSearchInventoryRequest();
  request->Aggregator = {"a", "b"};
  request->Filter = {{.Name = "n", .Value = {"x", "y"}, .Operator = "o"}};
  ASSERT_FALSE(client->SearchInventory(*request).err);
  EXPECT_EQ(OwnParams(LastRequest()), (std::map<std::string, std::string>{
                                          {"Aggregator.1", "a"},
                                          {"Aggregator.2", "b"},
                                          {"Filter.1.Name", "n"},
                                          {"Filter.1.Value.1", "x"},
                                          {"Filter.1.Value.2", "y"},
                                          {"Filter.1.Operator", "o"},
                                      }));
  // A filter of empty texts and no values sends nothing.
  auto entries = CreateListInventoryEntriesRequest();
  entries->Filter.resize(1);
  ASSERT_FALSE(client->ListInventoryEntries(*entries).err);
  EXPECT_THAT(OwnParams(LastRequest()), ::testing::IsEmpty());
}

TEST_F(OperationsTest, TagsAsAbsentEmptyOrSetMapAndAsText) {
  struct Case {
    const char* name;
    std::optional<JsonMap> tags;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", JsonMap{}, "%7B%7D"},
      {"set", JsonMap{{"env", Value::String("a b")}, {"n", Value::Number("1")}},
       "%7B%22env%22%3A%22a+b%22%2C%22n%22%3A1%7D"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto create = CreateCreateTemplateRequest();
    create->Tags = c.tags;
    ASSERT_FALSE(client->CreateTemplate(*create).err);
    auto executions = CreateListExecutionsRequest();
    executions->Tags = c.tags;
    ASSERT_FALSE(client->ListExecutions(*executions).err);
    auto sent = server_.Requests();
    for (const auto& r : {sent[sent.size() - 2], sent.back()}) {
      auto params = OwnParams(r);
      if (c.sent) {
        EXPECT_EQ(params["Tags"], *c.sent);
      } else {
        EXPECT_FALSE(params.contains("Tags"));
      }
    }
  }
  // A text Tags goes as the caller wrote it.
  auto parameter = CreateCreateParameterRequest();
  parameter->Tags = R"({"k":"v"})";
  ASSERT_FALSE(client->CreateParameter(*parameter).err);
  EXPECT_EQ(OwnParams(LastRequest())["Tags"], "%7B%22k%22%3A%22v%22%7D");
}

TEST_F(OperationsTest, GetServiceSettingsSendsNoParameterOfItsOwn) {
  server_.SetReply("", "/", {200, R"({"RequestId":"r","ServiceSettings":[
      {"DeliveryLirbProjectName":"p","DeliveryVogEnabled":true,"DeliveryVogKeyPrefix":"k/",
       "DeliveryVogBucketName":"b","DeliveryLirbEnabled":"false"}]})"});
  auto client = NewClient();
  auto result = client->GetServiceSettings(*CreateGetServiceSettingsRequest());
  ASSERT_FALSE(result.err) << result.err->Message();
  EXPECT_THAT(OwnParams(LastRequest()), ::testing::IsEmpty());
  ASSERT_EQ(result.response->ServiceSettings.size(), 1u);
  const ServiceSetting& s = result.response->ServiceSettings[0];
  EXPECT_EQ(s.DeliveryLirbProjectName, "p");
  EXPECT_TRUE(s.DeliveryVogEnabled);
  EXPECT_EQ(s.DeliveryVogKeyPrefix, "k/");
  EXPECT_EQ(s.DeliveryVogBucketName, "b");
  EXPECT_FALSE(s.DeliveryLirbEnabled);
}

TEST_F(OperationsTest, NumbersAndTextsReadTolerantly) {
  auto client = NewClient();
  server_.SetReply("", "/", {200, R"({"RequestId":"r","MaxResults":"20","InstancePatchStates":[
      {"InstanceId":"i-1","InstalledCount":12,"MissingCount":0,"FailedCount":"3"}]})"});
  auto states = client->ListInstancePatchStates(*CreateListInstancePatchStatesRequest());
  ASSERT_FALSE(states.err) << states.err->Message();
  EXPECT_EQ(states.response->MaxResults, 20);
  ASSERT_EQ(states.response->InstancePatchStates.size(), 1u);
  EXPECT_EQ(states.response->InstancePatchStates[0].InstalledCount, "12");
  EXPECT_EQ(states.response->InstancePatchStates[0].MissingCount, "0");
  EXPECT_EQ(states.response->InstancePatchStates[0].FailedCount, "3");

  for (const char* version : {"3", "\"3\""}) {
    SCOPED_TRACE(version);
    server_.SetReply("", "/",
                     {200, std::string(R"({"Parameters":[{"ParameterVersion":)") + version +
                               R"(}],"Parameter":{"ParameterVersion":)" + version + "}}"});
    auto listed = client->ListParameters(*CreateListParametersRequest());
    ASSERT_FALSE(listed.err) << listed.err->Message();
    ASSERT_EQ(listed.response->Parameters.size(), 1u);
    EXPECT_EQ(listed.response->Parameters[0].ParameterVersion, "3");
    auto updated = client->UpdateParameter(*CreateUpdateParameterRequest());
    ASSERT_FALSE(updated.err) << updated.err->Message();
    EXPECT_EQ(updated.response->Parameter.ParameterVersion, 3);
  }

  // A number out of an int32 field's range, and an object for a text, are decoding errors.
  server_.SetReply("", "/", {200, R"({"MaxResults":4294967296})"});
  auto tooBig = client->ListTagKeys(*CreateListTagKeysRequest());
  ASSERT_TRUE(tooBig.err);
  EXPECT_EQ(errors::AsClientError(*tooBig.err)->ErrorCode(), "SDK.JsonUnmarshalError");
  server_.SetReply("", "/", {200, R"({"TagResources":{"TagResource":[{"TagKey":{}}]}})"});
  auto notText = client->ListTagResources(*CreateListTagResourcesRequest());
  ASSERT_TRUE(notText.err);
  EXPECT_THAT(notText.err->Message(), HasSubstr("TagResources.TagResource[0].TagKey"));
}

TEST_F(OperationsTest, ARecordNeverSetUpIsRefusedBeforeSending) {
  auto client = NewClient();
  ListParametersRequest bare;
  bare.Name = "n";
  auto refused = client->ListParameters(bare);
  ASSERT_TRUE(refused.err);
  ASSERT_NE(errors::AsClientError(*refused.err), nullptr);
  EXPECT_THAT(refused.err->Message(), HasSubstr("ListParametersRequest is not set up"));
  ASSERT_NE(refused.response, nullptr);
  EXPECT_TRUE(server_.Requests().empty());

  bare.InitWithApiInfo("jyv", "2019-06-01", "ListParameters", "", "");
  auto sent = client->ListParameters(bare);
  ASSERT_FALSE(sent.err) << sent.err->Message();
  EXPECT_EQ(OwnParams(LastRequest())["Name"], "n");
}

TEST_F(OperationsTest, ConstructorsSetUpTheRequest) {
  auto request = CreateTagResourcesRequest();
  EXPECT_EQ(request->GetProduct(), "jyv");
  EXPECT_EQ(request->GetVersion(), "2019-06-01");
  EXPECT_EQ(request->GetActionName(), "TagResources");
  EXPECT_EQ(request->GetMethod(), "POST");
  EXPECT_EQ(request->GetAcceptFormat(), "JSON");
  EXPECT_EQ(request->GetScheme(), "");
  EXPECT_EQ(request->GetLocationServiceCode(), "");
  EXPECT_EQ(request->GetHeaders().at("x-vyq-action"), "TagResources");
  EXPECT_TRUE(request->GetQueryParams().empty());
  EXPECT_EQ(request->TypeName(), "TagResourcesRequest");
}

// --- the three forms ---

// One operation's forms, through its typed methods.
template <typename Request, typename Response>
struct Forms {
  std::string name;
  std::shared_ptr<Request> (*create)();
  ChanResult<Response> (Client::*withChan)(std::shared_ptr<Request>);
  std::shared_ptr<base::Chan<int>> (Client::*withCallback)(std::shared_ptr<Request>,
                                                           Callback<Response>);
};

std::string Code(const base::Error& err) {
  const auto* client = errors::AsClientError(err);
  if (client != nullptr) return client->ErrorCode();
  const auto* server = errors::AsServerError(err);
  return server != nullptr ? server->ErrorCode() : err.Message();
}

constexpr auto kWait = std::chrono::seconds(30);

// Without a running pool: the refusal before the form returns, both channels closed; the
// callback on the caller's thread with no reply, then 0.
template <typename Request, typename Response>
void ExpectRefused(Client& client, const Forms<Request, Response>& forms) {
  SCOPED_TRACE(forms.name);
  auto chans = (client.*forms.withChan)(forms.create());
  auto err = chans.errors->TryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(Code(*err), "SDK.AsyncFunctionNotEnabled");
  EXPECT_TRUE(chans.errors->Closed());
  EXPECT_TRUE(chans.responses->Closed());
  EXPECT_FALSE(chans.responses->TryRecv());

  int calls = 0;
  const auto caller = std::this_thread::get_id();
  auto done = (client.*forms.withCallback)(
      forms.create(), [&](std::shared_ptr<Response> response, std::optional<base::Error> e) {
        ++calls;
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(response, nullptr);
        ASSERT_TRUE(e);
        EXPECT_EQ(Code(*e), "SDK.AsyncFunctionNotEnabled");
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(done->TryRecv(), 0);
  EXPECT_TRUE(done->Closed());
}

// On a running pool: the reply record or the service's error, each once, then the closes.
template <typename Request, typename Response>
void ExpectDelivered(Client& client, const Forms<Request, Response>& forms, int status) {
  SCOPED_TRACE(forms.name + " " + std::to_string(status));
  auto chans = (client.*forms.withChan)(forms.create());
  if (status == 200) {
    auto response = chans.responses->RecvFor(kWait);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)->RequestId, "r1");
    EXPECT_FALSE(chans.responses->RecvFor(kWait));
    EXPECT_FALSE(chans.errors->RecvFor(kWait));
  } else {
    auto err = chans.errors->RecvFor(kWait);
    ASSERT_TRUE(err);
    EXPECT_EQ(Code(*err), "NotFound");
    EXPECT_FALSE(chans.errors->RecvFor(kWait));
    EXPECT_FALSE(chans.responses->RecvFor(kWait));
  }
  EXPECT_TRUE(chans.errors->Closed());
  EXPECT_TRUE(chans.responses->Closed());

  base::Chan<std::pair<int, bool>> seen(2);
  auto done = (client.*forms.withCallback)(
      forms.create(), [&](std::shared_ptr<Response> response, std::optional<base::Error> e) {
        seen.Send({response ? response->GetHttpStatus() : -1, e.has_value()});
      });
  EXPECT_EQ(done->RecvFor(kWait), 1);
  EXPECT_FALSE(done->RecvFor(kWait));
  EXPECT_EQ(seen.TryRecv(), std::make_pair(status, status != 200));
  EXPECT_FALSE(seen.TryRecv());
}

template <typename Request, typename Response>
void ExpectForms(server::FakeServer& server, std::function<std::shared_ptr<Client>()> newClient,
                 const Forms<Request, Response>& forms) {
  auto never = newClient();
  ExpectRefused(*never, forms);

  auto client = newClient();
  client->EnableAsync(2, 4);
  server.SetReply("", "/", {200, R"({"RequestId":"r1"})"});
  ExpectDelivered(*client, forms, 200);
  server.SetReply("", "/", {404, R"({"Code":"NotFound","Message":"none","RequestId":"r2"})"});
  ExpectDelivered(*client, forms, 404);

  client->Shutdown();
  ExpectRefused(*client, forms);
}

TEST_F(OperationsTest, TheThreeFormsInEveryPoolState) {
  auto newClient = [this] { return NewClient(); };
  ExpectForms(server_, newClient,
              Forms<TagResourcesRequest, TagResourcesResponse>{
                  "TagResources", &CreateTagResourcesRequest, &Client::TagResourcesWithChan,
                  &Client::TagResourcesWithCallback});
  ExpectForms(server_, newClient,
              Forms<ListParametersRequest, ListParametersResponse>{
                  "ListParameters", &CreateListParametersRequest, &Client::ListParametersWithChan,
                  &Client::ListParametersWithCallback});
  ExpectForms(
      server_, newClient,
      Forms<CreateSecretParameterRequest, CreateSecretParameterResponse>{
          "CreateSecretParameter", &CreateCreateSecretParameterRequest,
          &Client::CreateSecretParameterWithChan, &Client::CreateSecretParameterWithCallback});
}

// Many calls of both forms at once on five workers: each gets its own outcome exactly once.
TEST_F(OperationsTest, TwoHundredCallsOnFiveWorkersEachEndOnce) {
  server_.SetHandler("", "/", [](const server::RecordedRequest& r) {
    auto name = QueryPairs(r.query)["Name"];
    if (std::stoi(name) % 3 == 0) return server::Reply(404, R"({"Code":"NotFound"})");
    return server::Reply(200, R"({"RequestId":")" + name + R"("})");
  });
  auto client = NewClient();
  client->EnableAsync(5, 1000);
  constexpr int kCalls = 200;
  std::vector<ChanResult<GetParameterResponse>> chans;
  std::vector<std::shared_ptr<base::Chan<int>>> dones;
  std::vector<std::atomic<int>> callbacks(kCalls);
  std::vector<std::string> callbackIds(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto request = CreateGetParameterRequest();
    request->Name = std::to_string(i);
    if (i % 2 == 0) {
      chans.push_back(client->GetParameterWithChan(request));
    } else {
      dones.push_back(client->GetParameterWithCallback(
          request,
          [&, i](std::shared_ptr<GetParameterResponse> response, std::optional<base::Error> err) {
            ++callbacks[i];
            callbackIds[i] = err ? Code(*err) : response->RequestId;
          }));
    }
  }
  for (int i = 0; i < kCalls; i += 2) {
    auto& c = chans[i / 2];
    auto err = c.errors->RecvFor(kWait);
    auto response = c.responses->RecvFor(kWait);
    if (i % 3 == 0) {
      ASSERT_TRUE(err) << i;
      EXPECT_EQ(Code(*err), "NotFound");
      EXPECT_FALSE(response) << i;
    } else {
      EXPECT_FALSE(err) << i;
      ASSERT_TRUE(response) << i;
      EXPECT_EQ((*response)->RequestId, std::to_string(i));
    }
    EXPECT_FALSE(c.errors->TryRecv());
    EXPECT_FALSE(c.responses->TryRecv());
  }
  for (int i = 1; i < kCalls; i += 2) {
    auto& done = dones[i / 2];
    EXPECT_EQ(done->RecvFor(kWait), 1) << i;
    EXPECT_FALSE(done->RecvFor(kWait)) << i;
    EXPECT_EQ(callbacks[i].load(), 1) << i;
    EXPECT_EQ(callbackIds[i], i % 3 == 0 ? "NotFound" : std::to_string(i));
  }
  EXPECT_EQ(server_.Requests().size(), static_cast<std::size_t>(kCalls));
  client->Shutdown();
}

// --- secret values ---

constexpr char kSecret[] = "s3cr3tV4lue";

// Both secret writes with the trace on (DEBUG=sdk is read at start, so in a child) and a log
// of the request URIs: the request lines are there, the secret value is in neither, nor in
// the string to sign the trace shows when the service reports a signature mismatch.
TEST_F(OperationsTest, SecretValuesStayOutOfTraceAndLog) {
  if (std::getenv("DEBUG") == nullptr) {
    auto ran =
        doubles::RunTestInChild("OperationsTest.SecretValuesStayOutOfTraceAndLog", "DEBUG=sdk");
    ASSERT_TRUE(ran) << ran.error().Message();
    const std::string& out = *ran;
    EXPECT_THAT(out, HasSubstr("> POST /?"));
    EXPECT_THAT(out, HasSubstr("Action=CreateSecretParameter"));
    EXPECT_THAT(out, HasSubstr("Action=UpdateSecretParameter"));
    EXPECT_THAT(out, HasSubstr("Value=******"));
    EXPECT_THAT(out, HasSubstr("Client StringToSign: "));
    EXPECT_THAT(out, HasSubstr("Server StringToSign: POST&%2F&Action%3DUpdateSecretParameter%26"
                               "Value%3D******"));
    EXPECT_THAT(out, HasSubstr("log: /?"));
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test"));
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
    return;
  }
  auto client = NewClient();
  auto log = std::make_shared<std::ostringstream>();
  client->SetLogger("info", "", log, "log: {uri}");

  auto create = CreateCreateSecretParameterRequest();
  create->Name = "n";
  create->Value = kSecret;
  ASSERT_FALSE(client->CreateSecretParameter(*create).err);
  EXPECT_EQ(OwnParams(LastRequest())["Value"], kSecret);

  // The service echoes its string to sign, holding the value, with a mismatch.
  server_.SetReply("", "/",
                   {400, std::string(R"({"Code":"SignatureDoesNotMatch","Message":"server string )"
                                     R"(to sign is:POST&%2F&Action%3DUpdateSecretParameter%26)"
                                     R"(Value%3D)") +
                             kSecret + R"("})"});
  auto update = CreateUpdateSecretParameterRequest();
  update->Name = "n";
  update->Value = kSecret;
  auto refused = client->UpdateSecretParameter(*update);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(Code(*refused.err), "SignatureDoesNotMatch");
  std::printf("%s\n", log->str().c_str());
  EXPECT_THAT(log->str(), Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace morvex::sdk::services::jyv
