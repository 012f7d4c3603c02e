#include "agent/cryptdata/cryptdata.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/taskengine/timermanager/timer_manager.h"
#include "base/timemath.h"
#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/util/core/util.h"

namespace morvex::cryptdata {

struct Store::KeyPair {
  std::string Id;
  int64_t CreatedTimestamp = 0;
  int64_t ExpiredTimestamp = 0;
  std::shared_ptr<EVP_PKEY> PrivateKey;  // read-only once stored
  std::string PublicKey;
};

struct Store::SecretParam {
  std::string SecretName;
  std::string PlainText;
  int64_t CreatedTimestamp = 0;
  int64_t ExpiredTimestamp = 0;
};

namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr int kRsaBits = 2048;
constexpr std::size_t kAesBlock = 16;

// The error of the primitive that just failed: the first reason in this thread's OpenSSL
// error queue, which is emptied so that no later call sees it.
base::Error OpensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  if (reason != nullptr) return base::Error(reason);
  return base::Errorf("{} failed", what);
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// A fresh context over the key, or the error.
base::Result<PkeyCtx> NewCtx(EVP_PKEY* key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx) return base::Fail(OpensslError("EVP_PKEY_CTX_new"));
  return ctx;
}

base::Result<void> SetOaep(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
    return base::Fail(OpensslError("RSA-OAEP set-up"));
  }
  return {};
}

base::Result<void> SetPss(EVP_PKEY_CTX* ctx, int saltLength) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, saltLength) <= 0) {
    return base::Fail(OpensslError("RSA-PSS set-up"));
  }
  return {};
}

base::Result<std::string> Sha256(const std::string& data) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), Bytes(digest), &size, EVP_sha256(), nullptr) != 1) {
    return base::Fail(OpensslError("SHA-256"));
  }
  digest.resize(size);
  return digest;
}

// The public half as PEM: "PUBLIC KEY" over the SubjectPublicKeyInfo DER, 64-character lines.
base::Result<std::string> PublicPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
    return base::Fail(OpensslError("PEM encoding"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Wipes a secret held in a string before the string goes.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

base::Result<std::shared_ptr<EVP_PKEY>> GenerateKey() {
  std::shared_ptr<EVP_PKEY> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(kRsaBits)),
      EVP_PKEY_free);
  if (!key) return base::Fail(OpensslError("RSA key generation"));
  return key;
}

base::Result<std::shared_ptr<EVP_PKEY>> ImportKey(const KeyImport& import) {
  auto pem = import();
  if (!pem) return base::Fail(pem.error());
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  std::shared_ptr<EVP_PKEY> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  Wipe(*pem);
  if (!key) return base::Fail(OpensslError("private key import"));
  return key;
}

// One encryption, decryption or signature with a fresh context over the key: init, the
// padding set-up, then the operation (asked for the size first). The output is wiped when
// the operation fails.
using PkeyInit = int (*)(EVP_PKEY_CTX*);
using PkeyOp = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*,
                       std::size_t);
base::Result<std::string> RunPkey(std::string_view what, EVP_PKEY* key, PkeyInit init,
                                  const std::function<base::Result<void>(EVP_PKEY_CTX*)>& setup,
                                  PkeyOp op, const std::string& in) {
  auto ctx = NewCtx(key);
  if (!ctx) return base::Fail(ctx.error());
  if (init(ctx->get()) <= 0) return base::Fail(OpensslError(what));
  if (auto set = setup(ctx->get()); !set) return base::Fail(set.error());
  std::size_t size = 0;
  if (op(ctx->get(), nullptr, &size, Bytes(in), in.size()) <= 0) {
    return base::Fail(OpensslError(what));
  }
  std::string out(size, '\0');
  if (op(ctx->get(), Bytes(out), &size, Bytes(in), in.size()) <= 0) {
    Wipe(out);
    return base::Fail(OpensslError(what));
  }
  out.resize(size);
  return out;
}

int64_t Expiry(int64_t created, int64_t timeout) {
  return base::AddSaturated(std::chrono::seconds(created), std::chrono::seconds(timeout)).count();
}

int64_t SecondsPast(int64_t now, int64_t expired) {
  return base::SubSaturated(std::chrono::seconds(now), std::chrono::seconds(expired)).count();
}

// The text digested for a generated secret name: "<second> [b0 b1 ...]".
std::string NameSource(int64_t created, std::string_view value) {
  std::string out = fmt::format("{} [", created);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i != 0) out += ' ';
    out += std::to_string(static_cast<unsigned char>(value[i]));
  }
  out += ']';
  return out;
}

// Removes map[name] if it still holds record; true when it did.
template <typename Map, typename Record>
bool EraseIfSame(std::mutex& mu, Map& map, const std::string& name, const Record& record) {
  std::lock_guard lock(mu);
  auto it = map.find(name);
  if (it == map.end() || it->second != record) return false;
  map.erase(it);
  return true;
}

template <typename Map>
std::vector<typename Map::mapped_type> Snapshot(std::mutex& mu, const Map& map) {
  std::vector<typename Map::mapped_type> out;
  std::lock_guard lock(mu);
  out.reserve(map.size());
  for (const auto& [name, record] : map) out.push_back(record);
  return out;
}

KeyInfo InfoOf(const Store::KeyPair& k) {
  return {k.Id, k.CreatedTimestamp, k.ExpiredTimestamp, k.PublicKey};
}

}  // namespace

const base::Error& ErrKeyIdDuplicated() {
  static const base::Error e("Key id is duplicated");
  return e;
}
const base::Error& ErrKeyIdNotExist() {
  static const base::Error e("Key id not exist");
  return e;
}
const base::Error& ErrParamNotExist() {
  static const base::Error e("Secret param not exist");
  return e;
}
const base::Error& ErrCipherTextTooShort() {
  static const base::Error e("ciphertext too short");
  return e;
}

int ErrToCode(const base::Error& err) {
  if (err.Is(ErrKeyIdDuplicated())) return 112;
  if (err.Is(ErrKeyIdNotExist())) return 111;
  if (err.Is(ErrParamNotExist())) return 113;
  return 1;
}

Store::Store(std::shared_ptr<base::Clock> clock, KeyImport import)
    : clock_(std::move(clock)), import_(std::move(import)) {}
Store::~Store() = default;

int64_t Store::Now() const {
  return std::chrono::floor<std::chrono::seconds>(clock_->SystemNow().time_since_epoch()).count();
}

base::Result<std::shared_ptr<const Store::KeyPair>> Store::loadKey(const std::string& id) {
  std::shared_ptr<const KeyPair> record;
  {
    std::lock_guard lock(keysMu_);
    auto it = keyPairs_.find(id);
    if (it != keyPairs_.end()) record = it->second;
  }
  if (!record) return base::Fail(ErrKeyIdNotExist());
  const int64_t now = Now();
  if (record->ExpiredTimestamp >= now) return record;
  log::GetLogger().Infof("KeyPair[{}] has expired for {} second, so delete it", id,
                         SecondsPast(now, record->ExpiredTimestamp));
  EraseIfSame(keysMu_, keyPairs_, id, record);
  return base::Fail(ErrKeyIdNotExist());
}

base::Result<std::shared_ptr<const Store::SecretParam>> Store::loadParam(const std::string& name) {
  std::shared_ptr<const SecretParam> record;
  {
    std::lock_guard lock(paramsMu_);
    auto it = secretParams_.find(name);
    if (it != secretParams_.end()) record = it->second;
  }
  if (!record) return base::Fail(ErrParamNotExist());
  const int64_t now = Now();
  if (record->ExpiredTimestamp >= now) return record;
  log::GetLogger().Infof("SecretParam[{}] has expired for {} second, so delete it", name,
                         SecondsPast(now, record->ExpiredTimestamp));
  EraseIfSame(paramsMu_, secretParams_, name, record);
  return base::Fail(ErrParamNotExist());
}

base::Result<KeyInfo> Store::GenRsaKey(const std::string& wantedId, int64_t timeout) {
  // Only a shortcut: the insert below decides.
  if (!wantedId.empty() && loadKey(wantedId)) return base::Fail(ErrKeyIdDuplicated());

  auto key = import_ ? ImportKey(import_) : GenerateKey();
  if (!key) return base::Fail(key.error());
  auto pem = PublicPem(key->get());
  if (!pem) return base::Fail(pem.error());

  auto record = std::make_shared<KeyPair>();
  record->CreatedTimestamp = Now();
  record->ExpiredTimestamp = Expiry(record->CreatedTimestamp, timeout);
  record->PrivateKey = std::move(*key);
  record->PublicKey = std::move(*pem);
  record->Id =
      !wantedId.empty()
          ? wantedId
          : util::ComputeStrMd5(std::to_string(record->CreatedTimestamp) + record->PublicKey);
  {
    std::lock_guard lock(keysMu_);
    if (!keyPairs_.try_emplace(record->Id, record).second) {
      return base::Fail(ErrKeyIdDuplicated());
    }
  }
  return InfoOf(*record);
}

base::Result<void> Store::RemoveRsaKey(const std::string& id) {
  auto record = loadKey(id);
  if (!record) return base::Fail(record.error());
  EraseIfSame(keysMu_, keyPairs_, id, *record);
  log::GetLogger().Infof("KeyPair[{}] is actively deleted", id);
  return {};
}

base::Result<KeyInfo> Store::CheckKey(const std::string& id) {
  auto record = loadKey(id);
  if (!record) return base::Fail(record.error());
  return InfoOf(**record);
}

KeyInfos Store::CheckKeyList() {
  const auto records = Snapshot(keysMu_, keyPairs_);
  const int64_t now = Now();
  KeyInfos out;
  for (const auto& r : records) {
    if (r->ExpiredTimestamp > now) out.push_back(InfoOf(*r));
  }
  std::sort(out.begin(), out.end(), [](const KeyInfo& a, const KeyInfo& b) {
    return a.ExpiredTimestamp < b.ExpiredTimestamp;
  });
  return out;
}

base::Result<std::string> Store::EncryptWithRsa(const std::string& id, const std::string& data) {
  auto record = loadKey(id);
  if (!record) return base::Fail(record.error());
  return RunPkey("RSA encryption", (*record)->PrivateKey.get(), EVP_PKEY_encrypt_init, SetOaep,
                 EVP_PKEY_encrypt, data);
}

base::Result<std::string> Store::DecryptWithRsa(const std::string& id, const std::string& cipher) {
  auto record = loadKey(id);
  if (!record) return base::Fail(record.error());
  return RunPkey("RSA decryption", (*record)->PrivateKey.get(), EVP_PKEY_decrypt_init, SetOaep,
                 EVP_PKEY_decrypt, cipher);
}

base::Result<std::string> Store::SignData(const std::string& id, const std::string& data) {
  auto record = loadKey(id);
  if (!record) return base::Fail(record.error());
  auto digest = Sha256(data);
  if (!digest) return base::Fail(digest.error());
  return RunPkey(
      "RSA-PSS signing", (*record)->PrivateKey.get(), EVP_PKEY_sign_init,
      [](EVP_PKEY_CTX* ctx) { return SetPss(ctx, RSA_PSS_SALTLEN_MAX); }, EVP_PKEY_sign, *digest);
}

base::Result<bool> Store::VerifySignature(const std::string& id, const std::string& data,
                                          const std::string& signature) {
  auto record = loadKey(id);
  if (!record) return base::Fail(record.error());
  auto digest = Sha256(data);
  if (!digest) return base::Fail(digest.error());
  auto ctx = NewCtx((*record)->PrivateKey.get());
  if (!ctx) return base::Fail(ctx.error());
  if (EVP_PKEY_verify_init(ctx->get()) <= 0) {
    return base::Fail(OpensslError("RSA-PSS verification"));
  }
  if (auto set = SetPss(ctx->get(), RSA_PSS_SALTLEN_AUTO); !set) return base::Fail(set.error());
  // Every outcome of the check itself (mismatch, wrong length, bad encoding) is "not valid".
  const int verified = EVP_PKEY_verify(ctx->get(), Bytes(signature), signature.size(),
                                       Bytes(*digest), digest->size());
  ERR_clear_error();
  return verified == 1;
}

base::Result<std::string> DecryptWithAes(const std::string& cipher, const std::string& key) {
  const EVP_CIPHER* algorithm = nullptr;
  switch (key.size()) {
    case 16:
      algorithm = EVP_aes_128_cbc();
      break;
    case 24:
      algorithm = EVP_aes_192_cbc();
      break;
    case 32:
      algorithm = EVP_aes_256_cbc();
      break;
    default:
      return base::Fail(base::Errorf("invalid AES key size {}", key.size()));
  }
  if (cipher.size() < kAesBlock) return base::Fail(ErrCipherTextTooShort());
  const std::size_t body = cipher.size() - kAesBlock;
  if (body == 0 || body % kAesBlock != 0) {
    return base::Fail(base::Error("ciphertext is not a whole number of blocks"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(body, '\0');
  int size = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), algorithm, nullptr, Bytes(key), Bytes(cipher)) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(out), &size, Bytes(cipher) + kAesBlock,
                        static_cast<int>(body)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + size, &last) != 1) {
    Wipe(out);
    return base::Fail(OpensslError("AES-CBC decryption"));
  }
  // The padding bytes themselves are not compared; a count of 0 removes nothing.
  const std::size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) {
    Wipe(out);
    return base::Fail(base::Error("invalid padding length"));
  }
  out.resize(out.size() - pad);
  return out;
}

base::Result<ParamInfo> Store::CreateSecretParam(const std::string& keyId, const std::string& name,
                                                 int64_t timeout, const std::string& cipher,
                                                 const std::string& aesKey) {
  base::Result<std::string> plain = base::Fail(base::Error("not decrypted"));
  if (!aesKey.empty()) {
    auto key = DecryptWithRsa(keyId, aesKey);
    if (!key) return base::Fail(key.error());
    plain = DecryptWithAes(cipher, *key);
    Wipe(*key);
  } else {
    plain = DecryptWithRsa(keyId, cipher);
  }
  if (!plain) return base::Fail(plain.error());

  auto record = std::make_shared<SecretParam>();
  record->CreatedTimestamp = Now();
  record->ExpiredTimestamp = Expiry(record->CreatedTimestamp, timeout);
  record->SecretName =
      !name.empty() ? name : util::ComputeStrMd5(NameSource(record->CreatedTimestamp, *plain));
  record->PlainText = std::move(*plain);
  ParamInfo info{record->SecretName, record->CreatedTimestamp, record->ExpiredTimestamp};
  std::shared_ptr<const SecretParam> replaced;
  {
    std::lock_guard lock(paramsMu_);
    replaced = std::exchange(secretParams_[record->SecretName], std::move(record));
  }
  return info;
}

base::Result<ParamValueInfo> Store::GetSecretParamValue(const std::string& name) {
  auto record = loadParam(name);
  if (!record) return base::Fail(record.error());
  const SecretParam& p = **record;
  return ParamValueInfo{p.SecretName, p.PlainText, p.CreatedTimestamp, p.ExpiredTimestamp};
}

void Store::ClearExpired() {
  const int64_t now = Now();
  for (const auto& k : Snapshot(keysMu_, keyPairs_)) {
    if (k->ExpiredTimestamp > now) continue;
    log::GetLogger().Infof("KeyPair[{}] has expired for {} second, so delete it", k->Id,
                           SecondsPast(now, k->ExpiredTimestamp));
    EraseIfSame(keysMu_, keyPairs_, k->Id, k);
  }
  for (const auto& p : Snapshot(paramsMu_, secretParams_)) {
    if (p->ExpiredTimestamp > now) continue;
    log::GetLogger().Infof("SecretParam[{}] has expired for {} second, so delete it", p->SecretName,
                           SecondsPast(now, p->ExpiredTimestamp));
    EraseIfSame(paramsMu_, secretParams_, p->SecretName, p);
  }
}

const std::shared_ptr<Store>& GetStore() {
  static const std::shared_ptr<Store> store = std::make_shared<Store>();
  return store;
}

void Init() {
  const char* failed = "Timer for clearing expired keypairs and params failed: ";
  timermanager::TimerManager* manager = timermanager::GetTimerManager();
  if (manager == nullptr) {
    log::GetLogger().Errorf("{}{}", failed, "the timer manager is not initialized");
    return;
  }
  std::shared_ptr<Store> store = GetStore();
  auto timer = manager->CreateTimerInNanoseconds([store] { store->ClearExpired(); },
                                                 std::chrono::seconds(kClearExpiredInterval));
  if (!timer) {
    log::GetLogger().Errorf("{}{}", failed, timer.error().Message());
    return;
  }
  auto task = base::StartWithDefaultPanicHandler([timer = *timer, failed] {
    auto started = timer->Run();
    if (!started) {
      log::GetLogger().Errorf("{}{}", failed, started.error().Message());
      return;
    }
    log::GetLogger().Info("Timer for clearing expired keypairs and params started");
  });
  if (!task) log::GetLogger().Errorf("{}{}", failed, task.error().Message());
}

}  // namespace morvex::cryptdata
