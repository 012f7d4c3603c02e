// Package credentials of the cloud API client: the credential records a client is
// initialised with. Each is a plain value given by the caller; the signer factory of package
// auth picks the signer for its kind. Depends on nothing of the project.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace morvex::sdk::credentials {

// What every credential record is; TypeName names its kind in errors.
class Credential {
 public:
  virtual ~Credential() = default;
  virtual std::string TypeName() const = 0;
};

class AccessKeyCredential final : public Credential {
 public:
  AccessKeyCredential() = default;
  AccessKeyCredential(std::string id, std::string secret)
      : AccessKeyId(std::move(id)), AccessKeySecret(std::move(secret)) {}
  std::string TypeName() const override { return "credentials.AccessKeyCredential"; }

  std::string AccessKeyId;
  std::string AccessKeySecret;
};

// The older form of AccessKeyCredential.
class BaseCredential final : public Credential {
 public:
  BaseCredential() = default;
  BaseCredential(std::string id, std::string secret)
      : AccessKeyId(std::move(id)), AccessKeySecret(std::move(secret)) {}
  std::string TypeName() const override { return "credentials.BaseCredential"; }

  std::string AccessKeyId;
  std::string AccessKeySecret;
};

class StsTokenCredential final : public Credential {
 public:
  StsTokenCredential() = default;
  StsTokenCredential(std::string id, std::string secret, std::string token)
      : AccessKeyId(std::move(id)),
        AccessKeySecret(std::move(secret)),
        AccessKeyStsToken(std::move(token)) {}
  std::string TypeName() const override { return "credentials.StsTokenCredential"; }

  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string AccessKeyStsToken;
};

class BearerTokenCredential final : public Credential {
 public:
  BearerTokenCredential() = default;
  explicit BearerTokenCredential(std::string token) : BearerToken(std::move(token)) {}
  std::string TypeName() const override { return "credentials.BearerTokenCredential"; }

  std::string BearerToken;
};

// The role attached to the instance, whose session credentials the metadata service hands
// out.
class FyxQuibRoleCredential final : public Credential {
 public:
  FyxQuibRoleCredential() = default;
  explicit FyxQuibRoleCredential(std::string roleName) : RoleName(std::move(roleName)) {}
  std::string TypeName() const override { return "credentials.FyxQuibRoleCredential"; }

  std::string RoleName;
};

// The older form of FyxQuibRoleCredential.
class StsRoleNameOnFyxCredential final : public Credential {
 public:
  StsRoleNameOnFyxCredential() = default;
  explicit StsRoleNameOnFyxCredential(std::string roleName) : RoleName(std::move(roleName)) {}
  std::string TypeName() const override { return "credentials.StsRoleNameOnFyxCredential"; }

  std::string RoleName;
};

// An access key that assumes a role through the token service.
class QuibRoleArnCredential final : public Credential {
 public:
  std::string TypeName() const override { return "credentials.QuibRoleArnCredential"; }

  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string RoleArn;
  std::string RoleSessionName;
  // Seconds; 0 or less: 3600.
  int64_t RoleSessionExpiration = 0;
  std::string Policy;
  // Empty: the global token-service host.
  std::string StsRegion;
};

// The older form of QuibRoleArnCredential, without policy and region.
class StsRoleArnCredential final : public Credential {
 public:
  std::string TypeName() const override { return "credentials.StsRoleArnCredential"; }

  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string RoleArn;
  std::string RoleSessionName;
  int64_t RoleSessionExpiration = 0;
};

// A key pair registered with the token service, which trades it for session keys.
class RsaKeyPairCredential final : public Credential {
 public:
  RsaKeyPairCredential() = default;
  RsaKeyPairCredential(std::string privateKey, std::string publicKeyId, int64_t sessionExpiration)
      : PrivateKey(std::move(privateKey)),
        PublicKeyId(std::move(publicKeyId)),
        SessionExpiration(sessionExpiration) {}
  std::string TypeName() const override { return "credentials.RsaKeyPairCredential"; }

  // The standard base64 text of a PKCS #8 DER RSA private key.
  std::string PrivateKey;
  std::string PublicKeyId;
  // Seconds; 0 or less: 3600.
  int64_t SessionExpiration = 0;
};

}  // namespace morvex::sdk::credentials
