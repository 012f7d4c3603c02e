// Package signers of the cloud API client: the Signer interface every credential's signer
// implements, and the two signature primitives, HMAC-SHA1 and SHA256withRSA. Depends on
// base and sdk/errors.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvex::sdk::signers {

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
};

// HMAC-SHA1 over source keyed with secret, in padded standard base64.
std::string ShaHmac1(std::string_view source, std::string_view secret);

// RSASSA-PKCS1-v1_5 over the SHA-256 digest of source, in padded standard base64. secret
// is the standard base64 of a PKCS #8 DER RSA private key (line ends inside are skipped).
// A secret that is no such key gives a client error that never shows the key.
base::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret);

}  // namespace morvex::sdk::signers
