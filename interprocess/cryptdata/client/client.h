// Package client (crypt service): the agent's key store as seen from another process, one
// operation per call of protos.PellonAgent. Each operation connects to the central endpoint,
// makes its one call and closes the connection before it returns. Log lines go to the
// process logger and never hold a secret value, a decrypted text or the text of an encrypt
// or decrypt call. Depends on base; gRPC and JSON stay in the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "interprocess/cryptdata/server/keystore.h"

namespace morvex::cryptdata::client {

using server::KeyInfo;
using server::ParamInfo;
using server::ParamValueInfo;

// How long an operation may take: connecting, then the call, counted from the moment the
// connection was made.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds call{std::chrono::seconds(60)};
};

// What an operation returns. On success: the payload, code 0 and no error. When the
// service refused the call: its status code (111 "Key id not exist", 112 "Key id is
// duplicated", 113 "Secret param not exist", 1 for the rest) and an error holding its
// message. When there was no reply, or the request could not be made: code 1 and the
// error. The payload stays empty unless the call succeeded.
template <typename T>
struct Outcome {
  T value{};
  int code = 1;
  std::optional<base::Error> err;
};
struct None {};

// A lifetime is sent as 32 bits: one outside that range fails with code 1 and nothing is
// sent. So does a text argument that is not valid UTF-8.
Outcome<KeyInfo> GenRsaKeyPair(const std::string& keyPairId, int64_t timeout,
                               const Limits& limits = {});
Outcome<None> RmRsaKeyPair(const std::string& keyPairId, const Limits& limits = {});
// The cipher text in base64.
Outcome<std::string> EncryptText(const std::string& keyPairId, const std::string& plainText,
                                 const Limits& limits = {});
Outcome<std::string> DecryptText(const std::string& keyPairId, const std::string& cipherText,
                                 const Limits& limits = {});
// With an id: that key as JSON (json) or its id, a line end and its PEM. Without: every key
// as a JSON array (json), else the table of KeyTable for the keys listed.
Outcome<std::string> CheckKey(const std::string& keyPairId, bool json, const Limits& limits = {});
// cipherText and cipherAesKey in base64; an empty cipherAesKey: cipherText is RSA cipher
// text of the value itself.
Outcome<ParamInfo> CreateSecretParam(const std::string& keyPairId, const std::string& secretName,
                                     const std::string& cipherText, const std::string& cipherAesKey,
                                     int64_t timeout, const Limits& limits = {});
Outcome<ParamValueInfo> GetSecretParamValue(const std::string& secretName,
                                            const Limits& limits = {});
// The signature in base64.
Outcome<std::string> SignData(const std::string& keyPairId, const std::string& plainText,
                              const Limits& limits = {});
// A signature that does not match is value false with code 0 and no error.
Outcome<bool> VerifySignature(const std::string& keyPairId, const std::string& plainText,
                              const std::string& signature, const Limits& limits = {});

// The records as JSON: a tab per level of indentation, the keys in the order of the
// record, no line end. Text that is not valid UTF-8 fails.
base::Result<std::string> MarshalIndent(const KeyInfo& key);
base::Result<std::string> MarshalIndent(const std::vector<KeyInfo>& keys);
base::Result<std::string> MarshalIndent(const ParamInfo& param);
base::Result<std::string> MarshalIndent(const ParamValueInfo& param);

// The key table at Unix second now: the header "Id", "CreateTime", "RemainingTime", then a
// row of id, creation second and remaining seconds for each key, in order, whose remaining
// time is above 0. Every cell is padded with blanks to its column's widest cell plus 2, in
// characters; every line ends with a line end.
std::string KeyTable(const std::vector<KeyInfo>& keys, int64_t now);

}  // namespace morvex::cryptdata::client
