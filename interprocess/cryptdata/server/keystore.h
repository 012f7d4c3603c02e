// Package server (crypt service): what the service needs of the agent's key store. The
// agent's store implements it and is handed to the registrar, so this package never
// depends on the agent. Depends on base only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace morvex::cryptdata::server {

// Copies of stored records; a caller never holds the store's own.
struct KeyInfo {
  std::string Id;
  int64_t CreatedTimestamp = 0;
  int64_t ExpiredTimestamp = 0;
  std::string PublicKey;  // PEM
};
using KeyInfos = std::vector<KeyInfo>;

struct ParamInfo {
  std::string SecretName;
  int64_t CreatedTimestamp = 0;
  int64_t ExpiredTimestamp = 0;
};

struct ParamValueInfo {
  std::string SecretName;
  std::string SecretValue;  // the decrypted bytes
  int64_t CreatedTimestamp = 0;
  int64_t ExpiredTimestamp = 0;
};

// Times are Unix seconds, time-outs seconds. Every operation is safe to call from any
// number of threads.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual base::Result<KeyInfo> GenRsaKey(const std::string& wantedId, int64_t timeout) = 0;
  virtual base::Result<void> RemoveRsaKey(const std::string& id) = 0;
  virtual base::Result<KeyInfo> CheckKey(const std::string& id) = 0;
  // The live keys, ordered by expiry.
  virtual KeyInfos CheckKeyList() = 0;
  virtual base::Result<std::string> EncryptWithRsa(const std::string& id,
                                                   const std::string& data) = 0;
  virtual base::Result<std::string> DecryptWithRsa(const std::string& id,
                                                   const std::string& cipher) = 0;
  virtual base::Result<std::string> SignData(const std::string& id, const std::string& data) = 0;
  virtual base::Result<bool> VerifySignature(const std::string& id, const std::string& data,
                                             const std::string& signature) = 0;
  // An empty aesKey: the cipher bytes are RSA cipher text of the value itself.
  virtual base::Result<ParamInfo> CreateSecretParam(const std::string& keyId,
                                                    const std::string& name, int64_t timeout,
                                                    const std::string& cipher,
                                                    const std::string& aesKey) = 0;
  virtual base::Result<ParamValueInfo> GetSecretParamValue(const std::string& name) = 0;
  // The status code of one of the store's errors (0 is never returned).
  virtual int ErrToCode(const base::Error& err) const = 0;
};

}  // namespace morvex::cryptdata::server
