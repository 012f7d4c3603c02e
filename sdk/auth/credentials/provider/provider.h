// Package provider of the cloud API client: credential providers, which find a credential
// without the caller naming one (environment variables, the credentials file's profiles, or
// the instance's role from the metadata service), and the chain that asks them in turn.
// Providers keep no state: every Resolve reads its sources again. Depends on base, common
// (requester, jsonutil) and sdk/auth/credentials.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/auth/credentials/credentials.h"

namespace morvex::sdk::provider {

// Resolve gives a credential; nullptr and no error for "not provided" (a chain asks the
// next provider); or an error (a chain stops).
class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::shared_ptr<credentials::Credential>> Resolve() = 0;
};

// TANQUIL_CLOUD_ACCESS_KEY_ID and TANQUIL_CLOUD_ACCESS_KEY_SECRET.
class EnvProvider final : public Provider {
 public:
  base::Result<std::shared_ptr<credentials::Credential>> Resolve() override;
};

// A profile of the credentials file: TANQUIL_CLOUD_CREDENTIALS_FILE, else
// "$HOME/.tanquilcloud/credentials" (not provided when there is no file there). Files are read
// as regular files of at most 64 KiB.
class ProfileProvider final : public Provider {
 public:
  explicit ProfileProvider(std::string profile = "default") : Profile(std::move(profile)) {}
  base::Result<std::shared_ptr<credentials::Credential>> Resolve() override;
  std::string Profile;
};

// The role named by TANQUIL_CLOUD_FYX_METADATA, its credentials fetched from the metadata
// service through HookGet; a fixed StsTokenCredential (never renewed).
class InstanceCredentialsProvider final : public Provider {
 public:
  base::Result<std::shared_ptr<credentials::Credential>> Resolve() override;
};

// The first provider that answers; "No credential found" when none does.
class ProviderChain final : public Provider {
 public:
  explicit ProviderChain(std::vector<std::shared_ptr<Provider>> providers)
      : Providers(std::move(providers)) {}
  base::Result<std::shared_ptr<credentials::Credential>> Resolve() override;
  std::vector<std::shared_ptr<Provider>> Providers;
};

// The process-wide providers: environment, profile "default", instance, and the chain of
// the three in that order.
const std::shared_ptr<Provider>& ProviderEnv();
const std::shared_ptr<Provider>& ProviderProfile();
const std::shared_ptr<Provider>& ProviderInstance();
const std::shared_ptr<Provider>& DefaultChain();

// What the instance provider's GET gives: the status and body, or the transport's error.
struct HookGetResult {
  int status = 0;
  std::string body;
  std::optional<base::Error> err;
};
using HookGetFunc = std::function<HookGetResult(const std::string& url)>;

// The GET of the instance provider: by default a direct GET (no proxy) with 1 s for the
// whole exchange and replies of at most 64 KiB. An empty function restores the default.
void SetHookGet(HookGetFunc get);
HookGetResult HookGet(const std::string& url);

}  // namespace morvex::sdk::provider
