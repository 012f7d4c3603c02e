// Package signers of the cloud API client: the Signer interface every credential's signer
// implements, the two signature primitives, HMAC-SHA1 and SHA256withRSA, and the signers of
// fixed credentials (the renewing ones are in sdk/auth/signers/session.h). Depends on base
// and sdk/errors, sdk/auth/credentials.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/auth/credentials/credentials.h"

namespace morvex::sdk::signers {

// Signs a string to sign: (string to sign, secret suffix) to the signature.
using SignFunc = std::function<base::Result<std::string>(std::string_view stringToSign,
                                                         std::string_view secretSuffix)>;

// One consistent view of a signer's credential, taken for one signing: the key id, the
// extra parameters and the signature all come from the same credential, even while another
// call renews it.
struct SigningCredential {
  std::string accessKeyId;
  std::map<std::string, std::string> extraParam;
  SignFunc sign;
};

class Signer {
 public:
  virtual ~Signer() = default;
  // The key id to present, or an error (a signer of temporary credentials fetches or
  // renews them here).
  virtual base::Result<std::string> GetAccessKeyId() = 0;
  // Further parameters to send (a security token, say); possibly empty.
  virtual std::map<std::string, std::string> GetExtraParam() = 0;
  // The signature method, type and version texts sent with the request.
  virtual std::string GetName() = 0;
  virtual std::string GetType() = 0;
  virtual std::string GetVersion() = 0;
  // The signature of stringToSign; secretSuffix follows the secret where the scheme keys
  // with it.
  virtual base::Result<std::string> Sign(std::string_view stringToSign,
                                         std::string_view secretSuffix) = 0;

  // GetAccessKeyId, GetExtraParam and Sign as one snapshot, which request signing takes
  // once per signing. The default asks the three operations in turn (a signer whose
  // credential never changes); a renewing signer copies its current credential under its
  // lock. A failed GetAccessKeyId is the error.
  virtual base::Result<SigningCredential> GetSigningCredential();
};

// HMAC-SHA1 over source keyed with secret, in padded standard base64.
std::string ShaHmac1(std::string_view source, std::string_view secret);

// RSASSA-PKCS1-v1_5 over the SHA-256 digest of source, in padded standard base64. secret
// is the standard base64 of a PKCS #8 DER RSA private key (line ends inside are skipped).
// A secret that is no such key gives a client error that never shows the key.
base::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret);

// Signs with an access key: HMAC-SHA1 keyed with the secret and the suffix.
class AccessKeySigner final : public Signer {
 public:
  explicit AccessKeySigner(std::shared_ptr<const credentials::AccessKeyCredential> credential)
      : credential_(std::move(credential)) {}
  base::Result<std::string> GetAccessKeyId() override { return credential_->AccessKeyId; }
  std::map<std::string, std::string> GetExtraParam() override { return {}; }
  std::string GetName() override { return "HMAC-SHA1"; }
  std::string GetType() override { return ""; }
  std::string GetVersion() override { return "1.0"; }
  base::Result<std::string> Sign(std::string_view stringToSign,
                                 std::string_view secretSuffix) override;

 private:
  std::shared_ptr<const credentials::AccessKeyCredential> credential_;
};

// An access key with a security token, sent as "SecurityToken" (also when empty).
class StsTokenSigner final : public Signer {
 public:
  explicit StsTokenSigner(std::shared_ptr<const credentials::StsTokenCredential> credential)
      : credential_(std::move(credential)) {}
  base::Result<std::string> GetAccessKeyId() override { return credential_->AccessKeyId; }
  std::map<std::string, std::string> GetExtraParam() override {
    return {{"SecurityToken", credential_->AccessKeyStsToken}};
  }
  std::string GetName() override { return "HMAC-SHA1"; }
  std::string GetType() override { return ""; }
  std::string GetVersion() override { return "1.0"; }
  base::Result<std::string> Sign(std::string_view stringToSign,
                                 std::string_view secretSuffix) override;

 private:
  std::shared_ptr<const credentials::StsTokenCredential> credential_;
};

// A bearer token, sent as "BearerToken"; no key id and an empty signature.
class BearerTokenSigner final : public Signer {
 public:
  explicit BearerTokenSigner(std::shared_ptr<const credentials::BearerTokenCredential> credential)
      : credential_(std::move(credential)) {}
  base::Result<std::string> GetAccessKeyId() override { return std::string(); }
  std::map<std::string, std::string> GetExtraParam() override {
    return {{"BearerToken", credential_->BearerToken}};
  }
  std::string GetName() override { return ""; }
  std::string GetType() override { return "BEARERTOKEN"; }
  std::string GetVersion() override { return "1.0"; }
  base::Result<std::string> Sign(std::string_view, std::string_view) override {
    return std::string();
  }

 private:
  std::shared_ptr<const credentials::BearerTokenCredential> credential_;
};

// Signs with the private key of a key pair (SHA256withRSA, suffix ignored), presenting the
// public key id; the key-pair signer signs its own token request with it.
class SignerV2 final : public Signer {
 public:
  explicit SignerV2(std::shared_ptr<const credentials::RsaKeyPairCredential> credential)
      : credential_(std::move(credential)) {}
  base::Result<std::string> GetAccessKeyId() override { return credential_->PublicKeyId; }
  std::map<std::string, std::string> GetExtraParam() override { return {}; }
  std::string GetName() override { return "SHA256withRSA"; }
  std::string GetType() override { return "PRIVATEKEY"; }
  std::string GetVersion() override { return "1.0"; }
  base::Result<std::string> Sign(std::string_view stringToSign, std::string_view) override {
    return Sha256WithRsa(stringToSign, credential_->PrivateKey);
  }

 private:
  std::shared_ptr<const credentials::RsaKeyPairCredential> credential_;
};

}  // namespace morvex::sdk::signers
