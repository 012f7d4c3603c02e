// Package cryptdata: the agent's in-memory store of short-lived RSA key pairs and of the
// secret parameters decrypted with them. Nothing is written to disk. The crypt service
// reaches it through the server package's KeyStore interface. Depends on base, common/log,
// common/util/core, the timer manager and OpenSSL (EVP only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "interprocess/cryptdata/server/keystore.h"

namespace morvex::cryptdata {

using server::KeyInfo;
using server::KeyInfos;
using server::ParamInfo;
using server::ParamValueInfo;

// Sentinels, compared with Error::Is.
const base::Error& ErrKeyIdDuplicated();     // "Key id is duplicated", code 112
const base::Error& ErrKeyIdNotExist();       // "Key id not exist", code 111
const base::Error& ErrParamNotExist();       // "Secret param not exist", code 113
const base::Error& ErrCipherTextTooShort();  // "ciphertext too short", code 1

// 112, 111 or 113 for the sentinels above, 1 for any other error.
int ErrToCode(const base::Error& err);

// The period of the clearing pass, in seconds.
inline constexpr int64_t kClearExpiredInterval = 60;

// Where a store's new key pairs come from when not from its own generation: a private key
// as PEM text. Tests bring keys made by other tools this way.
using KeyImport = std::function<base::Result<std::string>()>;

class Store final : public server::KeyStore {
 public:
  explicit Store(std::shared_ptr<base::Clock> clock = base::SystemClock(),
                 KeyImport import = nullptr);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // An empty wantedId gets the MD5 of the creation second and the PEM. The expiry second
  // is the creation second plus timeout, held at the ends of the 64-bit range.
  base::Result<KeyInfo> GenRsaKey(const std::string& wantedId, int64_t timeout) override;
  base::Result<void> RemoveRsaKey(const std::string& id) override;
  base::Result<KeyInfo> CheckKey(const std::string& id) override;
  KeyInfos CheckKeyList() override;
  // RSA-OAEP with SHA-256 and MGF1-SHA-256: at most 190 bytes of data.
  base::Result<std::string> EncryptWithRsa(const std::string& id, const std::string& data) override;
  base::Result<std::string> DecryptWithRsa(const std::string& id,
                                           const std::string& cipher) override;
  // RSA-PSS over SHA-256 with the largest salt; verification accepts any salt length, and
  // a signature that does not check out is valid = false, not an error.
  base::Result<std::string> SignData(const std::string& id, const std::string& data) override;
  base::Result<bool> VerifySignature(const std::string& id, const std::string& data,
                                     const std::string& signature) override;
  // With aesKey: aesKey is RSA cipher text of an AES key, cipher is the IV followed by
  // AES-CBC cipher text. An empty name gets the MD5 of the creation second and the value's
  // bytes. A parameter of the same name is replaced.
  base::Result<ParamInfo> CreateSecretParam(const std::string& keyId, const std::string& name,
                                            int64_t timeout, const std::string& cipher,
                                            const std::string& aesKey) override;
  base::Result<ParamValueInfo> GetSecretParamValue(const std::string& name) override;
  int ErrToCode(const base::Error& err) const override { return cryptdata::ErrToCode(err); }

  // The clearing pass: removes every key pair and parameter whose expiry second has come.
  void ClearExpired();

  struct KeyPair;
  struct SecretParam;

 private:
  int64_t Now() const;
  base::Result<std::shared_ptr<const KeyPair>> loadKey(const std::string& id);
  base::Result<std::shared_ptr<const SecretParam>> loadParam(const std::string& name);

  const std::shared_ptr<base::Clock> clock_;
  const KeyImport import_;
  std::mutex keysMu_;
  std::unordered_map<std::string, std::shared_ptr<const KeyPair>> keyPairs_;
  std::mutex paramsMu_;
  std::unordered_map<std::string, std::shared_ptr<const SecretParam>> secretParams_;
};

// The process's store (on the machine's clock).
const std::shared_ptr<Store>& GetStore();

// Starts the process store's clearing timer on the timer manager: a pass at once, then
// every kClearExpiredInterval seconds. A failure is logged; the store then works without
// the pass (expired entries still go when they are looked up).
void Init();

// The AES-CBC step of CreateSecretParam: cipher is the 16-byte IV followed by whole
// blocks; the last decrypted byte counts the bytes dropped from the end.
base::Result<std::string> DecryptWithAes(const std::string& cipher, const std::string& key);

}  // namespace morvex::cryptdata
