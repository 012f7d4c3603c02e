#include "sdk/auth/signers/signers.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"
#include "base/curl.h"
#include "sdk/errors/errors.h"

namespace morvex::sdk::signers {
namespace {

struct KeyInfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

base::Error KeyError(std::string_view reason) {
  ERR_clear_error();
  return errors::NewClientError(
      "", "cannot sign with SHA256withRSA: the private key " + std::string(reason));
}

}  // namespace

std::string ShaHmac1(std::string_view source, std::string_view secret) {
  curl::InitTlsOnce();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(source.data()), source.size(), mac, &len);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

base::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret) {
  curl::InitTlsOnce();
  auto der = base::Base64Decode(secret);
  if (!der) return base::Fail(KeyError("is not base64"));
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* end = p + der->size();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, KeyInfoFree> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  if (!info || p != end) return base::Fail(KeyError("is not a PKCS #8 key"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(info.get()));
  if (!key) return base::Fail(KeyError("is not a PKCS #8 key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Fail(KeyError("is not an RSA key"));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(source.data()), source.size()) != 1) {
    return base::Fail(KeyError("cannot be used"));
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(source.data()), source.size()) != 1) {
    return base::Fail(KeyError("cannot be used"));
  }
  sig.resize(size);
  return base::Base64Encode(sig);
}

base::Result<SigningCredential> Signer::GetSigningCredential() {
  auto id = GetAccessKeyId();
  if (!id) return base::Fail(id.error());
  return SigningCredential{std::move(*id), GetExtraParam(),
                           [this](std::string_view stringToSign, std::string_view suffix) {
                             return Sign(stringToSign, suffix);
                           }};
}

base::Result<std::string> AccessKeySigner::Sign(std::string_view stringToSign,
                                                std::string_view secretSuffix) {
  return ShaHmac1(stringToSign, credential_->AccessKeySecret + std::string(secretSuffix));
}

base::Result<std::string> StsTokenSigner::Sign(std::string_view stringToSign,
                                               std::string_view secretSuffix) {
  return ShaHmac1(stringToSign, credential_->AccessKeySecret + std::string(secretSuffix));
}

}  // namespace morvex::sdk::signers
