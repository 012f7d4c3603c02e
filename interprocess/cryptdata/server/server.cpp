#include "interprocess/cryptdata/server/server.h"

#include <grpcpp/grpcpp.h>

#include <string>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"
#include "common/log/log.h"
#include "interprocess/protos/agrpc.grpc.pb.h"

namespace morvex::cryptdata::server {
namespace {

// The reply's status: 0 "OK" until a step fails.
class Status {
 public:
  explicit Status(const KeyStore& store, ::protos::RespStatus* status)
      : store_(store), status_(status) {
    status_->set_statuscode(0);
    status_->set_errmessage("OK");
  }
  // Records err; false, so that a step reads `if (!s.Check(r)) return;`.
  bool Fail(const base::Error& err) {
    status_->set_statuscode(store_.ErrToCode(err));
    status_->set_errmessage(err.Message());
    return false;
  }
  template <typename T>
  bool Check(const base::Result<T>& r) {
    return r ? true : Fail(r.error());
  }
  // A decoding failure: status 1 and the decoder's text.
  bool Decoded(const base::Result<std::string>& r) {
    if (r) return true;
    status_->set_statuscode(1);
    status_->set_errmessage(r.error().Message());
    return false;
  }
  // A proto3 string holds UTF-8 only; the stored value itself is kept.
  bool Utf8(const std::string& value) {
    if (utf8::IsValid(value)) return true;
    status_->set_statuscode(1);
    status_->set_errmessage("decrypted value is not valid UTF-8");
    return false;
  }
  int Code() const { return status_->statuscode(); }
  const std::string& Message() const { return status_->errmessage(); }

 private:
  const KeyStore& store_;
  ::protos::RespStatus* status_;
};

void FillKeyInfo(const KeyInfo& from, ::protos::KeyInfo* to) {
  to->set_keypairid(from.Id);
  to->set_publickey(from.PublicKey);
  to->set_createdtimestamp(from.CreatedTimestamp);
  to->set_expiredtimestamp(from.ExpiredTimestamp);
}

const log::Logger& Log() { return log::GetLogger(); }

class agentServer final : public ::protos::PellonAgent::Service {
 public:
  explicit agentServer(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}

  grpc::Status GenRsaKeyPair(grpc::ServerContext*, const ::protos::GenRsaKeyPairReq* req,
                             ::protos::GenRsaKeyPairResp* resp) override {
    Status s(*store_, resp->mutable_status());
    ::protos::KeyInfo* info = resp->mutable_keyinfo();
    auto key = store_->GenRsaKey(req->keypairid(), req->timeout());
    if (s.Check(key)) FillKeyInfo(*key, info);
    Log().Infof("GenRsaKeyPair keyId[{}] timeout[{}] statusCode[{}] errMsg[{}]", info->keypairid(),
                req->timeout(), s.Code(), s.Message());
    return grpc::Status::OK;
  }

  grpc::Status RmRsaKeyPair(grpc::ServerContext*, const ::protos::RemoveRsaKeyPairReq* req,
                            ::protos::RemoveRsaKeyPairResp* resp) override {
    Status s(*store_, resp->mutable_status());
    s.Check(store_->RemoveRsaKey(req->keypairid()));
    Log().Infof("RmRsaKeyPair keyId[{}] statusCode[{}] errMsg[{}]", req->keypairid(), s.Code(),
                s.Message());
    return grpc::Status::OK;
  }

  grpc::Status EncryptText(grpc::ServerContext*, const ::protos::EncryptReq* req,
                           ::protos::EncryptResp* resp) override {
    Status s(*store_, resp->mutable_status());
    auto cipher = store_->EncryptWithRsa(req->keypairid(), req->plaintext());
    if (s.Check(cipher)) resp->set_ciphertext(base::Base64Encode(*cipher));
    Log().Infof("EncryptText keyId[{}] statusCode[{}] errMsg[{}]", req->keypairid(), s.Code(),
                s.Message());
    return grpc::Status::OK;
  }

  grpc::Status DecryptText(grpc::ServerContext*, const ::protos::DecryptReq* req,
                           ::protos::DecryptResp* resp) override {
    Status s(*store_, resp->mutable_status());
    [&] {
      auto cipher = base::Base64Decode(req->ciphertext());
      if (!s.Decoded(cipher)) return;
      auto plain = store_->DecryptWithRsa(req->keypairid(), *cipher);
      if (!s.Check(plain) || !s.Utf8(*plain)) return;
      resp->set_plaintext(std::move(*plain));
    }();
    Log().Infof("DecryptText keyId[{}] statusCode[{}] errMsg[{}]", req->keypairid(), s.Code(),
                s.Message());
    return grpc::Status::OK;
  }

  grpc::Status CheckKey(grpc::ServerContext*, const ::protos::CheckKeyReq* req,
                        ::protos::CheckKeyResp* resp) override {
    Status s(*store_, resp->mutable_status());
    if (!req->keypairid().empty()) {
      auto key = store_->CheckKey(req->keypairid());
      if (s.Check(key)) FillKeyInfo(*key, resp->add_keyinfos());
    } else {
      for (const KeyInfo& key : store_->CheckKeyList()) FillKeyInfo(key, resp->add_keyinfos());
    }
    Log().Infof("CheckKey keyId[{}] statusCode[{}] errMsg[{}]", req->keypairid(), s.Code(),
                s.Message());
    return grpc::Status::OK;
  }

  grpc::Status CreateSecretParam(grpc::ServerContext*, const ::protos::CreateSecretParamReq* req,
                                 ::protos::CreateSecretParamResp* resp) override {
    Status s(*store_, resp->mutable_status());
    ::protos::SecretParamInfo* info = resp->mutable_secretparam();
    [&] {
      auto cipher = base::Base64Decode(req->ciphertext());
      if (!s.Decoded(cipher)) return;
      base::Result<std::string> aesKey = std::string();
      if (!req->cipheraeskey().empty()) aesKey = base::Base64Decode(req->cipheraeskey());
      if (!s.Decoded(aesKey)) return;
      auto param = store_->CreateSecretParam(req->keypairid(), req->secretname(), req->timeout(),
                                             *cipher, *aesKey);
      if (!s.Check(param)) return;
      info->set_secretname(param->SecretName);
      info->set_createdtimestamp(param->CreatedTimestamp);
      info->set_expiredtimestamp(param->ExpiredTimestamp);
    }();
    Log().Infof("CreateSecretParam keyId[{}] secretName[{}] timeout[{}] statusCode[{}] errMsg[{}]",
                req->keypairid(), req->secretname(), req->timeout(), s.Code(), s.Message());
    return grpc::Status::OK;
  }

  grpc::Status GetSecretParamValue(grpc::ServerContext*,
                                   const ::protos::GetSecretParamValueReq* req,
                                   ::protos::GetSecretParamValueResp* resp) override {
    Status s(*store_, resp->mutable_status());
    ::protos::SecretParamValue* value = resp->mutable_secretparamvalue();
    auto param = store_->GetSecretParamValue(req->secretname());
    if (s.Check(param) && s.Utf8(param->SecretValue)) {
      value->set_secretname(param->SecretName);
      value->set_secretvalue(param->SecretValue);
      value->set_createdtimestamp(param->CreatedTimestamp);
      value->set_expiredtimestamp(param->ExpiredTimestamp);
    }
    Log().Infof("GetSecretParamValue secretName[{}] statusCode[{}] errMsg[{}]", req->secretname(),
                s.Code(), s.Message());
    return grpc::Status::OK;
  }

  grpc::Status SignData(grpc::ServerContext*, const ::protos::SignDataReq* req,
                        ::protos::SignDataResp* resp) override {
    Status s(*store_, resp->mutable_status());
    auto signature = store_->SignData(req->keypairid(), req->plaintext());
    if (s.Check(signature)) resp->set_signature(base::Base64Encode(*signature));
    Log().Infof("SignData keyPairId[{}] plainText[{}] statusCode[{}] errMsg[{}]", req->keypairid(),
                req->plaintext(), s.Code(), s.Message());
    return grpc::Status::OK;
  }

  grpc::Status VerifySignature(grpc::ServerContext*, const ::protos::VerifySignatureReq* req,
                               ::protos::VerifySignatureResp* resp) override {
    Status s(*store_, resp->mutable_status());
    [&] {
      auto signature = base::Base64Decode(req->signature());
      if (!s.Decoded(signature)) return;
      auto valid = store_->VerifySignature(req->keypairid(), req->plaintext(), *signature);
      if (s.Check(valid)) resp->set_valid(*valid);
    }();
    Log().Infof(
        "VerifySignature keyPairId[{}] plainText[{}] signature[{}] statusCode[{}] errMsg[{}]",
        req->keypairid(), req->plaintext(), req->signature(), s.Code(), s.Message());
    return grpc::Status::OK;
  }

 private:
  const std::shared_ptr<KeyStore> store_;
};

}  // namespace

void RegisterPellonAgentServer(messagebus::server::Registry& registry,
                               std::shared_ptr<KeyStore> store) {
  registry.Add(std::make_shared<agentServer>(std::move(store)));
}

}  // namespace morvex::cryptdata::server
