// The crypt client against a scripted crypt service on the central socket of a TMPDIR of
// the test's own.
#include "interprocess/cryptdata/client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/util/http_test_support.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/agrpc.grpc.pb.h"

namespace morvex::cryptdata::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every call with `status` and the payloads below; with `hang`, answers nothing
// until the caller gives up.
class ScriptedService final : public ::protos::PellonAgent::Service {
 public:
  int statusCode = 0;
  std::string errMessage = "OK";
  std::vector<::protos::KeyInfo> keys;
  std::string text = "payload";
  bool valid = true;
  std::atomic<bool> hang{false};
  std::atomic<int> calls{0};

  grpc::Status GenRsaKeyPair(grpc::ServerContext* ctx, const ::protos::GenRsaKeyPairReq* req,
                             ::protos::GenRsaKeyPairResp* resp) override {
    Answer(ctx, resp->mutable_status());
    lastTimeout = req->timeout();
    if (!keys.empty()) *resp->mutable_keyinfo() = keys.front();
    return grpc::Status::OK;
  }
  grpc::Status RmRsaKeyPair(grpc::ServerContext* ctx, const ::protos::RemoveRsaKeyPairReq*,
                            ::protos::RemoveRsaKeyPairResp* resp) override {
    Answer(ctx, resp->mutable_status());
    return grpc::Status::OK;
  }
  grpc::Status EncryptText(grpc::ServerContext* ctx, const ::protos::EncryptReq*,
                           ::protos::EncryptResp* resp) override {
    Answer(ctx, resp->mutable_status());
    resp->set_ciphertext(text);
    return grpc::Status::OK;
  }
  grpc::Status DecryptText(grpc::ServerContext* ctx, const ::protos::DecryptReq*,
                           ::protos::DecryptResp* resp) override {
    Answer(ctx, resp->mutable_status());
    resp->set_plaintext(text);
    return grpc::Status::OK;
  }
  grpc::Status CheckKey(grpc::ServerContext* ctx, const ::protos::CheckKeyReq*,
                        ::protos::CheckKeyResp* resp) override {
    Answer(ctx, resp->mutable_status());
    for (const auto& k : keys) *resp->add_keyinfos() = k;
    return grpc::Status::OK;
  }
  grpc::Status CreateSecretParam(grpc::ServerContext* ctx,
                                 const ::protos::CreateSecretParamReq* req,
                                 ::protos::CreateSecretParamResp* resp) override {
    Answer(ctx, resp->mutable_status());
    lastTimeout = req->timeout();
    resp->mutable_secretparam()->set_secretname(req->secretname());
    resp->mutable_secretparam()->set_createdtimestamp(10);
    resp->mutable_secretparam()->set_expiredtimestamp(20);
    return grpc::Status::OK;
  }
  grpc::Status GetSecretParamValue(grpc::ServerContext* ctx,
                                   const ::protos::GetSecretParamValueReq* req,
                                   ::protos::GetSecretParamValueResp* resp) override {
    Answer(ctx, resp->mutable_status());
    auto* v = resp->mutable_secretparamvalue();
    v->set_secretname(req->secretname());
    v->set_secretvalue(text);
    v->set_createdtimestamp(10);
    v->set_expiredtimestamp(20);
    return grpc::Status::OK;
  }
  grpc::Status SignData(grpc::ServerContext* ctx, const ::protos::SignDataReq*,
                        ::protos::SignDataResp* resp) override {
    Answer(ctx, resp->mutable_status());
    resp->set_signature(text);
    return grpc::Status::OK;
  }
  grpc::Status VerifySignature(grpc::ServerContext* ctx, const ::protos::VerifySignatureReq*,
                               ::protos::VerifySignatureResp* resp) override {
    Answer(ctx, resp->mutable_status());
    resp->set_valid(valid);
    return grpc::Status::OK;
  }

  std::atomic<int32_t> lastTimeout{0};

 private:
  void Answer(grpc::ServerContext* ctx, ::protos::RespStatus* status) {
    ++calls;
    while (hang && !ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
    status->set_statuscode(statusCode);
    status->set_errmessage(errMessage);
  }
};

::protos::KeyInfo Key(const std::string& id, int64_t created, int64_t expired) {
  ::protos::KeyInfo k;
  k.set_keypairid(id);
  k.set_publickey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  k.set_createdtimestamp(created);
  k.set_expiredtimestamp(expired);
  return k;
}

class CryptClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::GetLogger().SetOutput(log_);
    std::string pattern = (fs::temp_directory_path() / "crypt_client_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) oldTmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
    log::GetLogger().SetOutput(nullptr);
  }

  void Serve() {
    const std::string sock = messagebus::buses::GetCentralEndpoint(false).GetPath();
    auto served = messagebus::server::ListenAndServe(
        log::GetLogger(), "unix", sock, nullptr,
        {[this](messagebus::server::Registry& r) { r.Add(service_); }});
    ASSERT_TRUE(served) << served.error().Message();
    server_ = *served;
    log_->Clear();
  }
  std::string Log() const { return log_->Text(); }
  bool Logged(const std::string& line) const { return log_->Count(line) == 1; }

  std::shared_ptr<util::testsupport::MemoryWriter> log_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::shared_ptr<messagebus::server::Server> server_;
  fs::path dir_;
  std::optional<std::string> oldTmpdir_;
};

// One operation, seen as its code, its error text and whether a payload came back.
struct Seen {
  int code;
  std::string err;
};
template <typename T>
Seen See(const Outcome<T>& out) {
  return {out.code, out.err ? out.err->Message() : std::string("<none>")};
}

struct Operation {
  std::string name;
  std::function<Seen()> call;
  std::string successLine;
  std::string failureLine;  // with "%d" for the status code
};

std::vector<Operation> AllOperations() {
  return {
      {"GenRsaKeyPair", [] { return See(GenRsaKeyPair("k1", 60)); },
       "level=info msg=\"GenRsaKeyPair success, keyPairId[gen]: \"",
       "msg=\"GenRsaKeyPair failed, keyPairId[k1], StatusCode[%d], errMsg[no]: \""},
      {"RmRsaKeyPair", [] { return See(RmRsaKeyPair("k1")); },
       "level=info msg=\"RmRsaKeyPair success, keyPairId[k1]: \"",
       "msg=\"RmRsaKeyPair failed, keyPairId[k1], StatusCode[%d], errMsg[no]: \""},
      {"EncryptText", [] { return See(EncryptText("k1", "plain")); },
       "level=info msg=\"EncryptText success, keyPairId[k1]: \"",
       "msg=\"EncryptText failed, keyPairId[k1], StatusCode[%d], errMsg[no]: \""},
      {"DecryptText", [] { return See(DecryptText("k1", "Y2lwaGVy")); },
       "level=info msg=\"DecryptText success, keyPairId[k1]: \"",
       "msg=\"DecryptText failed, keyPairId[k1], StatusCode[%d], errMsg[no]: \""},
      {"CheckKey", [] { return See(CheckKey("", true)); },
       "level=info msg=\"CheckKey success, keyPairId[]: \"",
       "msg=\"CheckKey failed, keyPairId[], StatusCode[%d], errMsg[no]: \""},
      {"CreateSecretParam", [] { return See(CreateSecretParam("k1", "s1", "Y2lw", "", 60)); },
       "level=info msg=\"CreateSecretParam success, keyPairId[k1], secretName[s1]\"",
       "msg=\"CreateSecretParam failed, keyPairId[k1], StatusCode[%d], errMsg[no]: \""},
      {"GetSecretParamValue", [] { return See(GetSecretParamValue("s1")); },
       "level=info msg=\"GetSecretParamValue success, secretName[s1]\"",
       "msg=\"GetSecretParamValue failed, secretName[s1], StatusCode[%d], errMsg[no]: \""},
      {"SignData", [] { return See(SignData("k1", "data")); },
       "level=info msg=\"SignData success, keyPaidId[k1], plainText[data]\"",
       "msg=\"SignData failed, keyPaidId[k1], plainText[data] StatusCode[%d], errMsg[no]: \""},
      {"VerifySignature", [] { return See(VerifySignature("k1", "data", "c2ln")); },
       "level=info msg=\"VerifySignature success, keyPaidId[k1], plainText[data], "
       "signature[c2ln]\"",
       "msg=\"VerifySignature failed, keyPaidId[k1], plainText[data], signature[c2ln] "
       "StatusCode[%d], errMsg[no]: \""},
  };
}

std::string WithCode(std::string line, int code) {
  return line.replace(line.find("%d"), 2, std::to_string(code));
}

TEST_F(CryptClientTest, EveryOperationLogsItsSuccessAndFailureLines) {
  Serve();
  service_->keys = {Key("gen", 1, 2)};
  for (const Operation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    log_->Clear();
    Seen ok = op.call();
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.err, "<none>");
    EXPECT_TRUE(Logged(op.successLine)) << Log();
  }
  // Codes outside 1-255 come back as they are; the caller decides what they mean.
  service_->errMessage = "no";
  for (int code : {111, 256, -1}) {
    service_->statusCode = code;
    for (const Operation& op : AllOperations()) {
      SCOPED_TRACE(op.name + " " + std::to_string(code));
      log_->Clear();
      Seen refused = op.call();
      EXPECT_EQ(refused.code, code);
      EXPECT_EQ(refused.err, "no");
      EXPECT_TRUE(Logged("level=error " + WithCode(op.failureLine, code))) << Log();
    }
  }
}

TEST_F(CryptClientTest, PayloadsComeFromTheReply) {
  Serve();
  service_->keys = {Key("gen", 100, 160)};
  auto key = GenRsaKeyPair("", 60);
  EXPECT_EQ(key.value.Id, "gen");
  EXPECT_EQ(key.value.CreatedTimestamp, 100);
  EXPECT_EQ(key.value.ExpiredTimestamp, 160);
  EXPECT_EQ(key.value.PublicKey, service_->keys[0].publickey());
  EXPECT_EQ(EncryptText("k1", "x").value, "payload");
  EXPECT_EQ(DecryptText("k1", "eA==").value, "payload");
  EXPECT_EQ(SignData("k1", "x").value, "payload");
  auto param = CreateSecretParam("k1", "s1", "Y2lw", "a2V5", 3600);
  EXPECT_EQ(param.value.SecretName, "s1");
  EXPECT_EQ(param.value.ExpiredTimestamp, 20);
  EXPECT_EQ(service_->lastTimeout, 3600);
  auto value = GetSecretParamValue("s1");
  EXPECT_EQ(value.value.SecretValue, "payload");
  EXPECT_EQ(value.value.CreatedTimestamp, 10);
  service_->valid = false;
  auto verified = VerifySignature("k1", "x", "c2ln");
  EXPECT_EQ(verified.code, 0);
  EXPECT_FALSE(verified.err);
  EXPECT_FALSE(verified.value);

  // A refusal leaves the payload empty.
  service_->statusCode = 1;
  EXPECT_EQ(EncryptText("k1", "x").value, "");
  EXPECT_EQ(GenRsaKeyPair("", 60).value.Id, "");
}

TEST_F(CryptClientTest, CheckKeyForms) {
  Serve();
  const std::string pem = Key("", 0, 0).publickey();
  service_->keys = {Key("k1", 100, 200)};
  EXPECT_EQ(CheckKey("k1", false).value, "k1\n" + pem);
  EXPECT_EQ(CheckKey("k1", true).value,
            "{\n\t\"id\": \"k1\",\n\t\"createdTimestamp\": 100,\n\t\"expiredTimestamp\": 200,\n"
            "\t\"publicKey\": \"-----BEGIN PUBLIC KEY-----\\nAAAA\\n-----END PUBLIC KEY-----\\n\"\n"
            "}");
  EXPECT_EQ(CheckKey("", true).value,
            "[\n\t{\n\t\t\"id\": \"k1\",\n\t\t\"createdTimestamp\": 100,\n"
            "\t\t\"expiredTimestamp\": 200,\n\t\t\"publicKey\": \"-----BEGIN PUBLIC KEY-----\\nAAAA"
            "\\n-----END PUBLIC KEY-----\\n\"\n\t}\n]");

  service_->keys.clear();
  EXPECT_EQ(CheckKey("", true).value, "[]");
  EXPECT_EQ(CheckKey("", false).value, "Id  CreateTime  RemainingTime  \n");
  // A reply without the key asked for is no success, and nothing past the list is read.
  log_->Clear();
  auto none = CheckKey("k1", false);
  EXPECT_EQ(none.code, 1);
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->Message(), "CheckKey reply for keyPairId[k1] holds no key");
  EXPECT_EQ(none.value, "");
  EXPECT_EQ(log_->Count("CheckKey success, keyPairId[k1]"), 0u) << Log();
}

TEST_F(CryptClientTest, CheckKeyTable) {
  Serve();
  const int64_t now = std::time(nullptr);
  // Expiring this second, expired, and two live keys, one with multi-byte characters that
  // are wider in bytes than in characters.
  service_->keys = {Key("now", 1, now), Key("gone", 1, now - 5),
                    Key("ключ-éé", 1700000000, now + 1000), Key("k2", 7, now + 86400)};
  auto table = CheckKey("", false);
  ASSERT_EQ(table.code, 0);
  // "ключ-éé" is 7 characters (12 bytes): the Id column is 9 wide.
  std::vector<std::string> lines;
  for (size_t pos = 0, end; (end = table.value.find('\n', pos)) != std::string::npos;
       pos = end + 1) {
    lines.push_back(table.value.substr(pos, end - pos));
  }
  ASSERT_EQ(lines.size(), 3u) << table.value;
  EXPECT_EQ(lines[0], "Id       CreateTime  RemainingTime  ");
  // The remaining seconds were taken once, a moment after the reply was made.
  int64_t left1 = std::stoll(lines[1].substr(lines[1].find("1700000000  ") + 12));
  int64_t left2 = std::stoll(lines[2].substr(lines[2].find("7           ") + 12));
  EXPECT_LE(left1, 1000);
  EXPECT_GE(left1, 990);
  EXPECT_EQ(left2 - left1, 85400);
  EXPECT_EQ(lines[1], fmt::format("ключ-éé  1700000000  {:<15}", left1));
  EXPECT_EQ(lines[2], fmt::format("k2       7           {:<15}", left2));
}

TEST(KeyTableTest, EveryCellIsPaddedToItsColumn) {
  const std::vector<KeyInfo> keys = {{"a", 5, 20, ""}, {"日本語のキー", 123456789012, 11, ""}};
  EXPECT_EQ(KeyTable(keys, 10),
            "Id      CreateTime    RemainingTime  \n"
            "a       5             10             \n"
            "日本語のキー  123456789012  1              \n");
  EXPECT_EQ(KeyTable(keys, 20), "Id  CreateTime  RemainingTime  \n");
}

TEST(MarshalIndentTest, RecordsKeepTheirKeyOrder) {
  EXPECT_EQ(
      MarshalIndent(ParamInfo{"s", 1, 2}).value(),
      "{\n\t\"SecretName\": \"s\",\n\t\"CreatedTimestamp\": 1,\n\t\"ExpiredTimestamp\": 2\n}");
  EXPECT_EQ(MarshalIndent(ParamValueInfo{"s", "v\"", 1, 2}).value(),
            "{\n\t\"SecretName\": \"s\",\n\t\"SecretValue\": \"v\\\"\",\n\t\"CreatedTimestamp\": 1,"
            "\n\t\"ExpiredTimestamp\": 2\n}");
  auto bad = MarshalIndent(ParamValueInfo{"s", "\xff", 1, 2});
  EXPECT_FALSE(bad);
}

TEST_F(CryptClientTest, RequestsThatCannotBeSentAreRefusedHere) {
  Serve();
  service_->keys = {Key("gen", 1, 2)};
  struct Case {
    std::string name;
    std::function<Seen()> call;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"plain text", [] { return See(EncryptText("k1", "caf\xe9")); },
       "plainText is not valid UTF-8"},
      {"key id", [] { return See(CheckKey("\xc3", false)); }, "keyPairId is not valid UTF-8"},
      {"signature", [] { return See(VerifySignature("k1", "x", "\xed\xa0\x80")); },
       "signature is not valid UTF-8"},
      {"aes key", [] { return See(CreateSecretParam("k1", "s", "Y2lw", "\x80", 60)); },
       "cipherAesKey is not valid UTF-8"},
      {"lifetime above 32 bits", [] { return See(GenRsaKeyPair("k1", 2147483648LL)); },
       "timeout 2147483648 is out of range"},
      {"lifetime below 32 bits",
       [] { return See(CreateSecretParam("k1", "s", "c", "", -2147483649LL)); },
       "timeout -2147483649 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    Seen seen = c.call();
    EXPECT_EQ(seen.code, 1);
    EXPECT_EQ(seen.err, c.err);
    EXPECT_EQ(log_->Count("level=error msg=\"Client request "), 1u) << Log();
    EXPECT_EQ(log_->Count("logger=protobuf"), 0u) << Log();
  }
  EXPECT_EQ(service_->calls, 0);
  // The widest lifetime that fits goes through unchanged.
  EXPECT_EQ(GenRsaKeyPair("k1", 2147483647).code, 0);
  EXPECT_EQ(service_->lastTimeout, 2147483647);
}

TEST_F(CryptClientTest, NoSecretReachesTheLog) {
  Serve();
  service_->text = "s3cr3t-value";
  EXPECT_EQ(GetSecretParamValue("s1").value.SecretValue, "s3cr3t-value");
  EXPECT_EQ(DecryptText("k1", "Y2lwaGVyLXRleHQ=").value, "s3cr3t-value");
  EXPECT_EQ(EncryptText("k1", "plain-text-in").code, 0);
  service_->statusCode = 1;
  service_->errMessage = "refused";
  EncryptText("k1", "plain-text-in");
  DecryptText("k1", "Y2lwaGVyLXRleHQ=");
  for (const char* secret : {"s3cr3t-value", "plain-text-in", "Y2lwaGVyLXRleHQ="}) {
    EXPECT_EQ(log_->Count(secret), 0u) << secret << "\n" << Log();
  }
}

TEST_F(CryptClientTest, ServiceThatNeverAnswersEndsAtTheDeadline) {
  Serve();
  service_->hang = true;
  auto start = std::chrono::steady_clock::now();
  auto out = CheckKey("", false, Limits{.connect = 5s, .call = 500ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.code, 1);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message().rfind("rpc error: code = DeadlineExceeded desc = ", 0), 0u)
      << out.err->Message();
  EXPECT_GE(took, 500ms);
  EXPECT_TRUE(
      Logged("level=error msg=\"Client request CheckKey failed: rpc error: code = "
             "DeadlineExceeded desc = "))
      << Log();
}

TEST_F(CryptClientTest, NoAgentFailsToCreateTheClient) {
  auto start = std::chrono::steady_clock::now();
  auto out = RmRsaKeyPair("k1", Limits{.connect = 300ms});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(out.code, 1);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->Message(), "context deadline exceeded");
  EXPECT_TRUE(Logged("level=error msg=\"Create client failed: context deadline exceeded\""))
      << Log();
}

}  // namespace
}  // namespace morvex::cryptdata::client
