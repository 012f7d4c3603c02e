// The crypt service over the real key store, on a real unix socket, through the generated
// client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "agent/cryptdata/cryptdata.h"
#include "base/base64.h"
#include "common/log/log.h"
#include "common/util/http_test_support.h"
#include "interprocess/cryptdata/server/server.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/messagebus/server/server.h"
#include "interprocess/protos/agrpc.grpc.pb.h"

namespace morvex::cryptdata {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Stub = ::protos::PellonAgent::Stub;

constexpr int64_t kT0 = 1'700'000'000;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::GetLogger().SetOutput(out_);
    std::string pattern = (fs::temp_directory_path() / "crypt_service_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const std::string sock = (dir_ / "agent.sock").string();
    auto served = messagebus::server::ListenAndServe(log::GetLogger(), "unix", sock, nullptr,
                                                     {[this](messagebus::server::Registry& r) {
                                                       server::RegisterPellonAgentServer(r, store_);
                                                     }});
    ASSERT_TRUE(served) << served.error().Message();
    server_ = *served;
    auto channel = messagebus::client::ConnectWithTimeout(log::GetLogger(), "unix", sock, 10s);
    ASSERT_TRUE(channel) << channel.error().Message();
    stub_ = ::protos::PellonAgent::NewStub(*channel);
  }
  void TearDown() override {
    stub_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    log::GetLogger().SetOutput(nullptr);
  }

  // One call; the transport always answers OK.
  template <typename Req, typename Resp>
  Resp Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    Resp resp;
    grpc::Status st = (stub_.get()->*method)(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }
  ::protos::GenRsaKeyPairResp Gen(const std::string& id, int timeout) {
    ::protos::GenRsaKeyPairReq req;
    req.set_keypairid(id);
    req.set_timeout(timeout);
    return Call(&Stub::GenRsaKeyPair, req);
  }
  std::string Encrypt(const std::string& id, const std::string& text) {
    auto c = store_->EncryptWithRsa(id, text);
    EXPECT_TRUE(c);
    return c ? base::Base64Encode(*c) : "";
  }
  bool Logged(const std::string& line) { return out_->Count(line) == 1; }

  std::shared_ptr<util::testsupport::MemoryWriter> out_ =
      std::make_shared<util::testsupport::MemoryWriter>();
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::seconds(kT0)));
  std::shared_ptr<Store> store_ = std::make_shared<Store>(clock_);
  fs::path dir_;
  std::shared_ptr<messagebus::server::Server> server_;
  std::unique_ptr<Stub> stub_;
};

TEST_F(ServiceTest, EveryCallOnItsHappyPath) {
  // An empty store lists nothing.
  ::protos::CheckKeyReq list;
  auto none = Call(&Stub::CheckKey, list);
  EXPECT_EQ(none.status().statuscode(), 0);
  EXPECT_EQ(none.status().errmessage(), "OK");
  EXPECT_EQ(none.keyinfos_size(), 0);

  auto gen = Gen("", 100);
  ASSERT_EQ(gen.status().statuscode(), 0) << gen.status().errmessage();
  const std::string id = gen.keyinfo().keypairid();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(gen.keyinfo().createdtimestamp(), kT0);
  EXPECT_EQ(gen.keyinfo().expiredtimestamp(), kT0 + 100);
  EXPECT_TRUE(gen.keyinfo().publickey().starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(Logged("GenRsaKeyPair keyId[" + id + "] timeout[100] statusCode[0] errMsg[OK]"));
  Gen("second", 50);

  auto listed = Call(&Stub::CheckKey, list);
  ASSERT_EQ(listed.keyinfos_size(), 2);
  EXPECT_EQ(listed.keyinfos(0).keypairid(), "second");  // earlier expiry first
  EXPECT_EQ(listed.keyinfos(1).publickey(), gen.keyinfo().publickey());
  ::protos::CheckKeyReq one;
  one.set_keypairid(id);
  EXPECT_EQ(Call(&Stub::CheckKey, one).keyinfos(0).keypairid(), id);
  EXPECT_EQ(out_->Count("CheckKey keyId[] statusCode[0] errMsg[OK]"), 2u);

  ::protos::EncryptReq enc;
  enc.set_keypairid(id);
  enc.set_plaintext("plain words");
  auto encrypted = Call(&Stub::EncryptText, enc);
  ASSERT_EQ(encrypted.status().statuscode(), 0);
  EXPECT_EQ(base::Base64Decode(encrypted.ciphertext())->size(), 256u);
  ::protos::DecryptReq dec;
  dec.set_keypairid(id);
  dec.set_ciphertext(encrypted.ciphertext());
  EXPECT_EQ(Call(&Stub::DecryptText, dec).plaintext(), "plain words");
  EXPECT_TRUE(Logged("EncryptText keyId[" + id + "] statusCode[0] errMsg[OK]"));
  EXPECT_TRUE(Logged("DecryptText keyId[" + id + "] statusCode[0] errMsg[OK]"));

  // A generated name is answered but not logged.
  ::protos::CreateSecretParamReq create;
  create.set_keypairid(id);
  create.set_ciphertext(Encrypt(id, "the secret value"));
  create.set_timeout(30);
  auto created = Call(&Stub::CreateSecretParam, create);
  ASSERT_EQ(created.status().statuscode(), 0) << created.status().errmessage();
  const std::string name = created.secretparam().secretname();
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(created.secretparam().expiredtimestamp(), kT0 + 30);
  EXPECT_TRUE(Logged("CreateSecretParam keyId[" + id +
                     "] secretName[] timeout[30] statusCode[0] errMsg[OK]"));
  ::protos::GetSecretParamValueReq get;
  get.set_secretname(name);
  auto value = Call(&Stub::GetSecretParamValue, get);
  EXPECT_EQ(value.secretparamvalue().secretvalue(), "the secret value");
  EXPECT_EQ(value.secretparamvalue().secretname(), name);
  EXPECT_EQ(value.secretparamvalue().createdtimestamp(), kT0);
  EXPECT_TRUE(Logged("GetSecretParamValue secretName[" + name + "] statusCode[0] errMsg[OK]"));

  ::protos::SignDataReq sign;
  sign.set_keypairid(id);
  sign.set_plaintext("signed");
  auto signature = Call(&Stub::SignData, sign).signature();
  EXPECT_EQ(base::Base64Decode(signature)->size(), 256u);
  EXPECT_TRUE(Logged("SignData keyPairId[" + id + "] plainText[signed] statusCode[0] errMsg[OK]"));
  ::protos::VerifySignatureReq verify;
  verify.set_keypairid(id);
  verify.set_plaintext("signed");
  verify.set_signature(signature);
  EXPECT_TRUE(Call(&Stub::VerifySignature, verify).valid());
  EXPECT_TRUE(Logged("VerifySignature keyPairId[" + id + "] plainText[signed] signature[" +
                     signature + "] statusCode[0] errMsg[OK]"));
  verify.set_plaintext("signeD");
  auto changed = Call(&Stub::VerifySignature, verify);
  EXPECT_FALSE(changed.valid());
  EXPECT_EQ(changed.status().statuscode(), 0);

  ::protos::RemoveRsaKeyPairReq rm;
  rm.set_keypairid(id);
  EXPECT_EQ(Call(&Stub::RmRsaKeyPair, rm).status().statuscode(), 0);
  EXPECT_TRUE(Logged("RmRsaKeyPair keyId[" + id + "] statusCode[0] errMsg[OK]"));

  // No secret, decrypted text or cipher text of EncryptText/DecryptText in the log.
  const std::string log = out_->Text();
  for (const std::string& secret : {std::string("the secret value"), std::string("plain words"),
                                    encrypted.ciphertext(), create.ciphertext()}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServiceTest, FailuresAreRepliesWithTheStoreCodes) {
  Gen("k", 100);
  // A value that is not UTF-8, stored under "binary".
  const std::string binary = "\xff\xfe";
  ASSERT_TRUE(
      store_->CreateSecretParam("k", "binary", 100, *store_->EncryptWithRsa("k", binary), ""));
  const std::string notUtf8 = "decrypted value is not valid UTF-8";
  const std::string badB64 = "illegal base64 data at input byte 0";
  const std::string shortAes = base::Base64Encode(std::string(15, 'x'));
  const std::string aesKey = Encrypt("k", std::string(32, 'a'));

  struct Row {
    const char* name;
    std::function<::protos::RespStatus()> call;
    int code;
    std::string message;  // empty: not compared
    std::string audit;
  };
  auto gen = [this](std::string id) { return Gen(id, 5).status(); };
  auto rm = [this](std::string id) {
    ::protos::RemoveRsaKeyPairReq r;
    r.set_keypairid(id);
    return Call(&Stub::RmRsaKeyPair, r).status();
  };
  auto enc = [this](std::string id, std::string text) {
    ::protos::EncryptReq r;
    r.set_keypairid(id);
    r.set_plaintext(text);
    auto resp = Call(&Stub::EncryptText, r);
    EXPECT_TRUE(resp.ciphertext().empty());
    return resp.status();
  };
  auto dec = [this](std::string id, std::string cipher) {
    ::protos::DecryptReq r;
    r.set_keypairid(id);
    r.set_ciphertext(cipher);
    auto resp = Call(&Stub::DecryptText, r);
    EXPECT_TRUE(resp.plaintext().empty());
    return resp.status();
  };
  auto check = [this](std::string id) {
    ::protos::CheckKeyReq r;
    r.set_keypairid(id);
    auto resp = Call(&Stub::CheckKey, r);
    EXPECT_EQ(resp.keyinfos_size(), 0);
    return resp.status();
  };
  auto create = [this](std::string id, std::string cipher, std::string aes) {
    ::protos::CreateSecretParamReq r;
    r.set_keypairid(id);
    r.set_ciphertext(cipher);
    r.set_cipheraeskey(aes);
    r.set_secretname("n");
    r.set_timeout(7);
    auto resp = Call(&Stub::CreateSecretParam, r);
    EXPECT_TRUE(resp.has_secretparam());
    EXPECT_TRUE(resp.secretparam().secretname().empty());
    return resp.status();
  };
  auto get = [this](std::string name) {
    ::protos::GetSecretParamValueReq r;
    r.set_secretname(name);
    auto resp = Call(&Stub::GetSecretParamValue, r);
    EXPECT_TRUE(resp.has_secretparamvalue());
    EXPECT_TRUE(resp.secretparamvalue().secretvalue().empty());
    return resp.status();
  };
  auto sign = [this](std::string id) {
    ::protos::SignDataReq r;
    r.set_keypairid(id);
    r.set_plaintext("t");
    return Call(&Stub::SignData, r).status();
  };
  auto verify = [this](std::string id, std::string sig) {
    ::protos::VerifySignatureReq r;
    r.set_keypairid(id);
    r.set_plaintext("t");
    r.set_signature(sig);
    auto resp = Call(&Stub::VerifySignature, r);
    EXPECT_FALSE(resp.valid());
    return resp.status();
  };
  const std::string nx = "Key id not exist";
  const Row rows[] = {
      {"duplicate id", [&] { return gen("k"); }, 112, "Key id is duplicated",
       "GenRsaKeyPair keyId[] timeout[5] statusCode[112] errMsg[Key id is duplicated]"},
      {"remove unknown", [&] { return rm("x"); }, 111, nx,
       "RmRsaKeyPair keyId[x] statusCode[111] errMsg[Key id not exist]"},
      {"encrypt unknown", [&] { return enc("x", "t"); }, 111, nx,
       "EncryptText keyId[x] statusCode[111]"},
      {"encrypt 191 bytes", [&] { return enc("k", std::string(191, 'l')); }, 1, "",
       "EncryptText keyId[k] statusCode[1]"},
      {"decrypt unknown", [&] { return dec("x", "AAAA"); }, 111, nx,
       "DecryptText keyId[x] statusCode[111]"},
      {"decrypt bad base64, unknown id", [&] { return dec("x", "*"); }, 1, badB64,
       "DecryptText keyId[x] statusCode[1] errMsg[" + badB64 + "]"},
      {"decrypt garbage", [&] { return dec("k", base::Base64Encode(std::string(256, 'g'))); }, 1,
       "", "DecryptText keyId[k] statusCode[1]"},
      {"decrypt to bytes", [&] { return dec("k", Encrypt("k", binary)); }, 1, notUtf8,
       "DecryptText keyId[k] statusCode[1] errMsg[" + notUtf8 + "]"},
      {"check unknown", [&] { return check("x"); }, 111, nx, "CheckKey keyId[x] statusCode[111]"},
      {"create unknown", [&] { return create("x", "AAAA", ""); }, 111, nx,
       "CreateSecretParam keyId[x] secretName[n] timeout[7] statusCode[111]"},
      {"create unknown with AES", [&] { return create("x", shortAes, aesKey); }, 111, nx,
       "CreateSecretParam keyId[x] secretName[n] timeout[7] statusCode[111]"},
      {"create bad base64", [&] { return create("x", "*", ""); }, 1, badB64,
       "CreateSecretParam keyId[x] secretName[n] timeout[7] statusCode[1]"},
      {"create bad AES base64", [&] { return create("k", shortAes, "*"); }, 1, badB64,
       "CreateSecretParam keyId[k] secretName[n] timeout[7] statusCode[1]"},
      {"create short AES", [&] { return create("k", shortAes, aesKey); }, 1, "ciphertext too short",
       "errMsg[ciphertext too short]"},
      {"get unknown", [&] { return get("x"); }, 113, "Secret param not exist",
       "GetSecretParamValue secretName[x] statusCode[113] errMsg[Secret param not exist]"},
      {"get bytes", [&] { return get("binary"); }, 1, notUtf8,
       "GetSecretParamValue secretName[binary] statusCode[1] errMsg[" + notUtf8 + "]"},
      {"sign unknown", [&] { return sign("x"); }, 111, nx,
       "SignData keyPairId[x] plainText[t] statusCode[111]"},
      {"verify unknown", [&] { return verify("x", "AAAA"); }, 111, nx,
       "VerifySignature keyPairId[x] plainText[t] signature[AAAA] statusCode[111]"},
      {"verify bad base64", [&] { return verify("k", "*"); }, 1, badB64,
       "VerifySignature keyPairId[k] plainText[t] signature[*] statusCode[1]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    out_->Clear();
    ::protos::RespStatus status = r.call();
    EXPECT_EQ(status.statuscode(), r.code);
    if (!r.message.empty()) {
      EXPECT_EQ(status.errmessage(), r.message);
    }
    EXPECT_FALSE(status.errmessage().empty());
    EXPECT_EQ(out_->Count(r.audit), 1u) << out_->Text();
  }
  // A value that cannot be answered is still stored.
  EXPECT_EQ(store_->GetSecretParamValue("binary")->SecretValue, binary);
  // A failed generation answers an empty keyInfo.
  auto failed = Gen("k", 5);
  ASSERT_TRUE(failed.has_keyinfo());
  EXPECT_EQ(failed.keyinfo().SerializeAsString(), "");
}

TEST_F(ServiceTest, AuditLineStaysOnOneLine) {
  Gen("k", 100);
  ::protos::SignDataReq r;
  r.set_keypairid("k");
  r.set_plaintext("two\nlines");
  Call(&Stub::SignData, r);
  const std::string log = out_->Text();
  const auto at = log.find("SignData keyPairId[k] plainText[two");
  ASSERT_NE(at, std::string::npos) << log;
  const auto end = log.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(log.substr(at, end - at).find("errMsg[OK]"), std::string::npos) << log;
}

}  // namespace
}  // namespace morvex::cryptdata
