#include "interprocess/cryptdata/client/client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "common/log/log.h"
#include "interprocess/messagebus/buses/buses.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/protos/agrpc.grpc.pb.h"

namespace morvex::cryptdata::client {
namespace {

using Stub = ::protos::PellonAgent::Stub;
using Json = nlohmann::ordered_json;

template <typename Req, typename Resp>
using Rpc = grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*);

const log::Logger& Log() { return log::GetLogger(); }

// One operation's connection and call context. Leaving the scope closes the connection,
// then cancels the context.
struct agentClient {
  std::shared_ptr<grpc::Channel> Conn;
  std::unique_ptr<Stub> Client;
  grpc::ClientContext Ctx;

  ~agentClient() {
    Client.reset();
    Conn.reset();
    Ctx.TryCancel();
  }
};

// A text field of a request and its name on the wire.
struct TextField {
  std::string_view name;
  const std::string& value;
};

// What stops a request before it is sent: a text that protobuf would refuse to encode, or
// a lifetime that does not fit the 32-bit field.
std::optional<base::Error> BadRequest(std::initializer_list<TextField> texts,
                                      std::optional<int64_t> lifetime = std::nullopt) {
  for (const TextField& t : texts) {
    if (!utf8::IsValid(t.value)) return base::Errorf("{} is not valid UTF-8", t.name);
  }
  if (lifetime && (*lifetime < std::numeric_limits<int32_t>::min() ||
                   *lifetime > std::numeric_limits<int32_t>::max())) {
    return base::Errorf("timeout {} is out of range", *lifetime);
  }
  return std::nullopt;
}

// Connects and makes the call: the reply, or the error (code 1) logged as the frame says.
template <typename Req, typename Resp>
base::Result<Resp> Request(std::string_view name, Rpc<Req, Resp> rpc, const Req& req,
                           const Limits& limits, std::optional<base::Error> bad) {
  if (bad) {
    Log().Errorf("Client request {} failed: {}", name, *bad);
    return base::Fail(*bad);
  }
  messagebus::buses::Endpoint endpoint = messagebus::buses::GetCentralEndpoint(false);
  auto conn = messagebus::client::ConnectWithTimeout(Log(), endpoint.GetProtocol(),
                                                     endpoint.GetPath(), limits.connect);
  if (!conn) {
    Log().Errorf("Create client failed: {}", conn.error());
    return base::Fail(conn.error());
  }
  agentClient c;
  c.Conn = std::move(*conn);
  c.Client = ::protos::PellonAgent::NewStub(c.Conn);
  c.Ctx.set_deadline(std::chrono::system_clock::now() + limits.call);
  Resp resp;
  grpc::Status status = ((*c.Client).*rpc)(&c.Ctx, req, &resp);
  if (!status.ok()) {
    base::Error err(
        messagebus::client::TransportErrorText(status.error_code(), status.error_message()));
    Log().Errorf("Client request {} failed: {}", name, err);
    return base::Fail(err);
  }
  return resp;
}

template <typename T>
Outcome<T> Success(T value) {
  return Outcome<T>{std::move(value), 0, std::nullopt};
}

// One operation once its request is built. No reply: code 1 and the error. A refusal: the
// reply's code and message, logged as failurePrefix and then the code and message. A reply
// with status 0: what done makes of it.
template <typename T, typename Req, typename Resp, typename Done>
Outcome<T> Invoke(std::string_view name, Rpc<Req, Resp> rpc, const Req& req, const Limits& limits,
                  std::optional<base::Error> bad, const std::string& failurePrefix, Done done) {
  Outcome<T> out;
  auto resp = Request(name, rpc, req, limits, std::move(bad));
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  const ::protos::RespStatus& status = resp->status();
  if (status.statuscode() != 0) {
    Log().Errorf("{}StatusCode[{}], errMsg[{}]: ", failurePrefix, status.statuscode(),
                 status.errmessage());
    out.code = status.statuscode();
    out.err = base::Error(status.errmessage());
    return out;
  }
  return done(*resp);
}

KeyInfo FromProto(const ::protos::KeyInfo& k) {
  return KeyInfo{k.keypairid(), k.createdtimestamp(), k.expiredtimestamp(), k.publickey()};
}

Json ToJson(const KeyInfo& key) {
  Json j = Json::object();
  j["id"] = key.Id;
  j["createdTimestamp"] = key.CreatedTimestamp;
  j["expiredTimestamp"] = key.ExpiredTimestamp;
  j["publicKey"] = key.PublicKey;
  return j;
}

base::Result<std::string> Dump(const Json& j) {
  try {
    return j.dump(1, '\t');
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("json: {}", e.what()));
  }
}

}  // namespace

Outcome<KeyInfo> GenRsaKeyPair(const std::string& keyPairId, int64_t timeout,
                               const Limits& limits) {
  ::protos::GenRsaKeyPairReq req;
  req.set_keypairid(keyPairId);
  req.set_timeout(static_cast<int32_t>(timeout));  // the range is checked before sending
  return Invoke<KeyInfo>("GenRsaKeyPair", &Stub::GenRsaKeyPair, req, limits,
                         BadRequest({{"keyPairId", keyPairId}}, timeout),
                         fmt::format("GenRsaKeyPair failed, keyPairId[{}], ", keyPairId),
                         [](::protos::GenRsaKeyPairResp& resp) {
                           KeyInfo key = FromProto(resp.keyinfo());
                           Log().Infof("GenRsaKeyPair success, keyPairId[{}]: ", key.Id);
                           return Success(std::move(key));
                         });
}

Outcome<None> RmRsaKeyPair(const std::string& keyPairId, const Limits& limits) {
  ::protos::RemoveRsaKeyPairReq req;
  req.set_keypairid(keyPairId);
  return Invoke<None>("RmRsaKeyPair", &Stub::RmRsaKeyPair, req, limits,
                      BadRequest({{"keyPairId", keyPairId}}),
                      fmt::format("RmRsaKeyPair failed, keyPairId[{}], ", keyPairId),
                      [&](::protos::RemoveRsaKeyPairResp&) {
                        Log().Infof("RmRsaKeyPair success, keyPairId[{}]: ", keyPairId);
                        return Success(None{});
                      });
}

Outcome<std::string> EncryptText(const std::string& keyPairId, const std::string& plainText,
                                 const Limits& limits) {
  ::protos::EncryptReq req;
  req.set_keypairid(keyPairId);
  req.set_plaintext(plainText);
  return Invoke<std::string>("EncryptText", &Stub::EncryptText, req, limits,
                             BadRequest({{"keyPairId", keyPairId}, {"plainText", plainText}}),
                             fmt::format("EncryptText failed, keyPairId[{}], ", keyPairId),
                             [&](::protos::EncryptResp& resp) {
                               Log().Infof("EncryptText success, keyPairId[{}]: ", keyPairId);
                               return Success(std::move(*resp.mutable_ciphertext()));
                             });
}

Outcome<std::string> DecryptText(const std::string& keyPairId, const std::string& cipherText,
                                 const Limits& limits) {
  ::protos::DecryptReq req;
  req.set_keypairid(keyPairId);
  req.set_ciphertext(cipherText);
  return Invoke<std::string>("DecryptText", &Stub::DecryptText, req, limits,
                             BadRequest({{"keyPairId", keyPairId}, {"cipherText", cipherText}}),
                             fmt::format("DecryptText failed, keyPairId[{}], ", keyPairId),
                             [&](::protos::DecryptResp& resp) {
                               Log().Infof("DecryptText success, keyPairId[{}]: ", keyPairId);
                               return Success(std::move(*resp.mutable_plaintext()));
                             });
}

Outcome<std::string> CheckKey(const std::string& keyPairId, bool json, const Limits& limits) {
  ::protos::CheckKeyReq req;
  req.set_keypairid(keyPairId);
  auto done = [&](::protos::CheckKeyResp& resp) {
    Outcome<std::string> out;
    std::vector<KeyInfo> keys;
    keys.reserve(resp.keyinfos_size());
    for (const auto& k : resp.keyinfos()) keys.push_back(FromProto(k));
    base::Result<std::string> text;
    if (!keyPairId.empty()) {
      // The service answers a known id with exactly that key.
      if (keys.empty()) {
        out.err = base::Errorf("CheckKey reply for keyPairId[{}] holds no key", keyPairId);
        Log().Error(out.err->Message());
        return out;
      }
      text = json ? MarshalIndent(keys.front()) : keys.front().Id + "\n" + keys.front().PublicKey;
    } else if (json) {
      text = MarshalIndent(keys);
    } else {
      text = KeyTable(keys, std::time(nullptr));
    }
    if (!text) {
      out.err = text.error();
      return out;
    }
    Log().Infof("CheckKey success, keyPairId[{}]: ", keyPairId);
    return Success(std::move(*text));
  };
  return Invoke<std::string>("CheckKey", &Stub::CheckKey, req, limits,
                             BadRequest({{"keyPairId", keyPairId}}),
                             fmt::format("CheckKey failed, keyPairId[{}], ", keyPairId), done);
}

Outcome<ParamInfo> CreateSecretParam(const std::string& keyPairId, const std::string& secretName,
                                     const std::string& cipherText, const std::string& cipherAesKey,
                                     int64_t timeout, const Limits& limits) {
  ::protos::CreateSecretParamReq req;
  req.set_keypairid(keyPairId);
  req.set_ciphertext(cipherText);
  req.set_secretname(secretName);
  req.set_timeout(static_cast<int32_t>(timeout));  // the range is checked before sending
  req.set_cipheraeskey(cipherAesKey);
  return Invoke<ParamInfo>(
      "CreateSecretParam", &Stub::CreateSecretParam, req, limits,
      BadRequest({{"keyPairId", keyPairId},
                  {"cipherText", cipherText},
                  {"secretName", secretName},
                  {"cipherAesKey", cipherAesKey}},
                 timeout),
      fmt::format("CreateSecretParam failed, keyPairId[{}], ", keyPairId),
      [&](::protos::CreateSecretParamResp& resp) {
        const auto& p = resp.secretparam();
        Log().Infof("CreateSecretParam success, keyPairId[{}], secretName[{}]", keyPairId,
                    secretName);
        return Success(ParamInfo{p.secretname(), p.createdtimestamp(), p.expiredtimestamp()});
      });
}

Outcome<ParamValueInfo> GetSecretParamValue(const std::string& secretName, const Limits& limits) {
  ::protos::GetSecretParamValueReq req;
  req.set_secretname(secretName);
  return Invoke<ParamValueInfo>(
      "GetSecretParamValue", &Stub::GetSecretParamValue, req, limits,
      BadRequest({{"secretName", secretName}}),
      fmt::format("GetSecretParamValue failed, secretName[{}], ", secretName),
      [&](::protos::GetSecretParamValueResp& resp) {
        auto* v = resp.mutable_secretparamvalue();
        Log().Infof("GetSecretParamValue success, secretName[{}]", secretName);
        return Success(ParamValueInfo{v->secretname(), std::move(*v->mutable_secretvalue()),
                                      v->createdtimestamp(), v->expiredtimestamp()});
      });
}

// The two signature lines have no comma before StatusCode, and their key spelling, as the
// log's readers know them.
Outcome<std::string> SignData(const std::string& keyPairId, const std::string& plainText,
                              const Limits& limits) {
  ::protos::SignDataReq req;
  req.set_keypairid(keyPairId);
  req.set_plaintext(plainText);
  return Invoke<std::string>(
      "SignData", &Stub::SignData, req, limits,
      BadRequest({{"keyPairId", keyPairId}, {"plainText", plainText}}),
      fmt::format("SignData failed, keyPaidId[{}], plainText[{}] ", keyPairId, plainText),
      [&](::protos::SignDataResp& resp) {
        Log().Infof("SignData success, keyPaidId[{}], plainText[{}]", keyPairId, plainText);
        return Success(std::move(*resp.mutable_signature()));
      });
}

Outcome<bool> VerifySignature(const std::string& keyPairId, const std::string& plainText,
                              const std::string& signature, const Limits& limits) {
  ::protos::VerifySignatureReq req;
  req.set_keypairid(keyPairId);
  req.set_plaintext(plainText);
  req.set_signature(signature);
  return Invoke<bool>(
      "VerifySignature", &Stub::VerifySignature, req, limits,
      BadRequest({{"keyPairId", keyPairId}, {"plainText", plainText}, {"signature", signature}}),
      fmt::format("VerifySignature failed, keyPaidId[{}], plainText[{}], signature[{}] ", keyPairId,
                  plainText, signature),
      [&](::protos::VerifySignatureResp& resp) {
        Log().Infof("VerifySignature success, keyPaidId[{}], plainText[{}], signature[{}]",
                    keyPairId, plainText, signature);
        return Success(resp.valid());
      });
}

base::Result<std::string> MarshalIndent(const KeyInfo& key) { return Dump(ToJson(key)); }

base::Result<std::string> MarshalIndent(const std::vector<KeyInfo>& keys) {
  Json j = Json::array();
  for (const KeyInfo& key : keys) j.push_back(ToJson(key));
  return Dump(j);
}

base::Result<std::string> MarshalIndent(const ParamInfo& param) {
  Json j = Json::object();
  j["SecretName"] = param.SecretName;
  j["CreatedTimestamp"] = param.CreatedTimestamp;
  j["ExpiredTimestamp"] = param.ExpiredTimestamp;
  return Dump(j);
}

base::Result<std::string> MarshalIndent(const ParamValueInfo& param) {
  Json j = Json::object();
  j["SecretName"] = param.SecretName;
  j["SecretValue"] = param.SecretValue;
  j["CreatedTimestamp"] = param.CreatedTimestamp;
  j["ExpiredTimestamp"] = param.ExpiredTimestamp;
  return Dump(j);
}

std::string KeyTable(const std::vector<KeyInfo>& keys, int64_t now) {
  using Row = std::array<std::string, 3>;
  std::vector<Row> rows = {{"Id", "CreateTime", "RemainingTime"}};
  for (const KeyInfo& key : keys) {
    // Compared without subtracting: no pair of 64-bit seconds can overflow here.
    if (key.ExpiredTimestamp <= now) continue;
    rows.push_back(
        {key.Id, std::to_string(key.CreatedTimestamp),
         std::to_string(static_cast<uint64_t>(key.ExpiredTimestamp) - static_cast<uint64_t>(now))});
  }
  std::array<size_t, 3> width{};
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], utf8::RuneCount(row[i]));
  }
  std::string text;
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      text.append(width[i] + 2 - utf8::RuneCount(row[i]), ' ');
    }
    text += '\n';
  }
  return text;
}

}  // namespace morvex::cryptdata::client
