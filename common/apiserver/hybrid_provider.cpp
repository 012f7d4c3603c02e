#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/base64.h"
#include "base/settings.h"
#include "base/uuid.h"
#include "common/apiserver/apiserver.h"
#include "common/apiserver/internal.h"
#include "common/apiserver/providers.h"
#include "common/instance/instance.h"
#include "common/networkcategory/networkcategory.h"
#include "common/util/osutil/osutil.h"

namespace morvex::apiserver {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DecoderCtxPtr =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// The bytes of the first PEM block of text, whatever its type; none when there is none.
std::optional<std::string> FirstPemBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  std::string bytes(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return bytes;
}

// A PKCS #1 RSAPrivateKey in DER, and nothing after it.
PkeyPtr ParsePKCS1PrivateKey(const std::string& der) {
  EVP_PKEY* pkey = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                  OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  PkeyPtr key(pkey);
  if (left != 0) return nullptr;
  return key;
}

std::string rsaSignWithMD5(const log::FieldLogger& logger, const unsigned char* digest,
                           size_t digestSize, const std::string& keyPem) {
  auto der = FirstPemBlock(keyPem);
  if (!der) {
    logger.Error("private key error");
    return "";
  }
  auto key = ParsePKCS1PrivateKey(*der);
  if (!key) {
    logger.Error("failed to parse the private key as a PKCS #1 RSA private key");
    return "";
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t size = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digestSize) != 1) {
    logger.Error("Error from signing");
    return "";
  }
  std::string sig(size, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, digest,
                    digestSize) != 1) {
    logger.Error("Error from signing");
    return "";
  }
  sig.resize(size);
  return base::Base64Encode(sig);
}

// A version-4 UUID from the system's secure random source, 36 characters.
base::Result<std::string> NewRequestId() {
  auto id = base::NewUuidV4();
  if (!id) return base::Fail(base::Error("failed to make a request id: no random bytes"));
  return id;
}

}  // namespace

std::string rsaSign(const log::FieldLogger& logger, std::string_view data,
                    const std::string& keyPem) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digestSize, EVP_md5(), nullptr) != 1) {
    logger.Error("Error from signing");
    return "";
  }
  return rsaSignWithMD5(logger, digest, digestSize, keyPem);
}

requester::ExtraHeaders HybridModeHTTPHeadersProvider::ExtraHTTPHeaders(
    const log::FieldLogger& logger) {
  if (!instance::IsHybrid()) return {{}, requester::ErrNotProvided()};
  auto requestId = NewRequestId();
  if (!requestId) return {{}, requestId.error()};
  std::string timestamp = std::to_string(internal::UnixMilliNow());
  std::string instanceId = instance::ReadInstanceId();
  std::string fingerprint = instance::ReadFingerprint();
  std::string signature =
      rsaSign(logger, instanceId + fingerprint + timestamp + *requestId, instance::ReadPriKey());
  // The signed text and the signature stay out of the log.
  logger.WithFields({{"requestId", *requestId}, {"timestamp", timestamp}})
      .Info("Hybrid request: signed headers made");

  requester::HttpHeaders headers;
  headers[kHybridInstanceIdHeader] = instanceId;
  headers[kHybridTimestampHeader] = timestamp;
  headers[kHybridRequestIdHeader] = *requestId;
  headers[kHybridSignatureHeader] = signature;
  if (auto ip = osutil::ExternalIP()) headers[kClientIPHeader] = *ip;
  return {std::move(headers), std::nullopt};
}

base::Result<std::string> HybridModeProvider::RegionId(const log::FieldLogger&) {
  if (!instance::IsHybrid()) return base::Fail(requester::ErrNotProvided());
  std::string regionId = instance::ReadRegionId();
  if (regionId.empty()) return base::Fail(requester::ErrNotProvided());
  return regionId;
}

base::Result<std::string> HybridModeProvider::ServerDomain(const log::FieldLogger& logger) {
  auto regionId = RegionId(logger);
  if (!regionId) return regionId;
  // The region id becomes part of a host name.
  if (!settings::IsValidRegionId(*regionId)) {
    return base::Fail(
        base::Errorf("invalid region id {:?} in the registration", log::Shorten(*regionId)));
  }
  networkcategory::Set(networkcategory::kHybrid);
  if (instance::ReadNetworkMode() == "vpc") {
    return *regionId + settings::Value(settings::kIntranetDomainSuffix);
  }
  std::string dash = *regionId + settings::Value(settings::kPublicDomainSuffixDash);
  if (ConnectionDetect(logger, dash)) return dash;
  return *regionId + settings::Value(settings::kPublicDomainSuffixDot);
}

requester::ExtraHeaders HybridModeProvider::ExtraHTTPHeaders(const log::FieldLogger& logger) {
  return hybridHeaders_->ExtraHTTPHeaders(logger);
}

}  // namespace morvex::apiserver
