// The renewing signers of package signers: they hold a temporary session credential and
// fetch a new one before it expires. The instance-role signer fetches it from the instance
// metadata service, the assume-role and key-pair signers from the cloud's token service
// through the client's own request pipeline (CommonApi).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "common/requester/transport.h"
#include "sdk/auth/credentials/credentials.h"
#include "sdk/auth/signers/signers.h"
#include "sdk/requests/requests.h"
#include "sdk/responses/responses.h"

namespace morvex::sdk::signers {

// The temporary credential of a renewing signer; StsToken is empty for the key-pair signer.
struct SessionCredential {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string StsToken;
  bool operator==(const SessionCredential&) const = default;
};

// How a renewing signer sends its token-service request: a common request signed by the
// given signer, the client's ProcessCommonRequestWithSigner. Valid while that client lives.
using CommonApi = std::function<base::Result<responses::CommonResponse>(
    requests::CommonRequest& request, Signer& signer)>;

// The renewal state of a renewing signer. Request is what buildRequestMethod makes and
// refreshApi sends.
template <typename Request>
struct credentialUpdater {
  // Lifetime of the current session credential, in seconds.
  int64_t credentialExpiration = 0;
  // Unix seconds of the last fetch whose answer was taken.
  int64_t lastUpdateTimestamp = 0;
  // Share of the lifetime after which a fetch is due; 0 means 0.95.
  double inAdvanceScale = 0;
  std::function<base::Result<Request>()> buildRequestMethod;
  std::function<base::Result<responses::CommonResponse>(Request&)> refreshApi;
  // Takes the answer apart and stores the new session credential, or refuses it.
  std::function<base::Result<void>(responses::CommonResponse&)> responseCallBack;

  // Whether a fetch is due at now (Unix seconds): once the lifetime times the scale,
  // truncated to whole seconds, has passed since the last fetch.
  bool needUpdateCredential(int64_t now) {
    if (inAdvanceScale == 0) inAdvanceScale = 0.95;
    const auto due =
        static_cast<int64_t>(static_cast<double>(credentialExpiration) * inAdvanceScale);
    return now - lastUpdateTimestamp >= due;
  }

  // Builds, sends and hands the answer to responseCallBack. The time of the fetch is kept
  // only when the answer is taken: a refused answer leaves the next use to try again
  // rather than sign with an expiring credential until the next due time.
  base::Result<void> updateCredential(const std::function<int64_t()>& now) {
    auto request = buildRequestMethod();
    if (!request) return base::Fail(request.error());
    auto response = refreshApi(*request);
    if (!response) return base::Fail(response.error());
    const int64_t answered = now();
    auto taken = responseCallBack(*response);
    if (taken) lastUpdateTimestamp = answered;
    return taken;
  }
};

// The common part of the renewing signers: HMAC-SHA1 with the session secret. The due
// check and the renewal run under the signer's lock, so calls may share one signer: one of
// them fetches while the others wait, and each signing takes one consistent snapshot
// (GetSigningCredential).
class SessionSigner : public Signer {
 public:
  // The session key id, renewing first when there is no session credential yet or a fetch
  // is due; the renewal's error, or an error when no usable session credential exists.
  base::Result<std::string> GetAccessKeyId() override;
  std::string GetName() override { return "HMAC-SHA1"; }
  std::string GetType() override { return ""; }
  std::string GetVersion() override { return "1.0"; }
  // HMAC-SHA1 keyed with the current session secret and the suffix (no renewal).
  base::Result<std::string> Sign(std::string_view stringToSign,
                                 std::string_view secretSuffix) override;
  base::Result<SigningCredential> GetSigningCredential() override;

  // The current session credential, none before the first taken fetch.
  std::optional<SessionCredential> GetSessionCredential() const;

 protected:
  explicit SessionSigner(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {}
  int64_t NowSeconds() const;
  // Renews when due and checks that a usable session credential exists. Holds mu_.
  base::Result<void> EnsureLocked();
  // The extra parameters of a session credential.
  virtual std::map<std::string, std::string> ExtraParamOf(const SessionCredential& session) = 0;
  // The renewal state's two operations. Hold mu_.
  virtual bool NeedUpdateLocked() = 0;
  virtual base::Result<void> UpdateLocked() = 0;

  mutable std::mutex mu_;
  std::optional<SessionCredential> sessionCredential_;
  const std::shared_ptr<base::Clock> clock_;
};

// The instance-role signer: session credentials from the metadata service's
// "latest/meta-data/quib/security-credentials/<role>", fetched directly (never through a
// proxy), 5 s to connect and 10 s in all, replies of at most 64 KiB.
class FyxQuibRoleSigner final : public SessionSigner {
 public:
  explicit FyxQuibRoleSigner(std::shared_ptr<const credentials::FyxQuibRoleCredential> credential,
                             std::shared_ptr<base::Clock> clock = base::SystemClock());
  std::map<std::string, std::string> GetExtraParam() override;

  static constexpr auto kConnectTimeout = std::chrono::seconds(5);
  static constexpr auto kTimeout = std::chrono::seconds(10);
  static constexpr std::size_t kBodyLimit = 64 * 1024;

 protected:
  std::map<std::string, std::string> ExtraParamOf(const SessionCredential& session) override;
  bool NeedUpdateLocked() override { return updater_.needUpdateCredential(NowSeconds()); }
  base::Result<void> UpdateLocked() override {
    return updater_.updateCredential([this] { return NowSeconds(); });
  }

 private:
  base::Result<void> TakeReply(responses::CommonResponse& response);

  std::shared_ptr<const credentials::FyxQuibRoleCredential> credential_;
  std::shared_ptr<requester::HTTPTransport> transport_;
  credentialUpdater<requester::HTTPRequest> updater_;
};

// The assume-role signer: "AssumeRole" of the token service, signed with the credential's
// access key. Make it with NewQuibRoleArnSigner.
class QuibRoleArnSigner final : public SessionSigner {
 public:
  QuibRoleArnSigner(std::shared_ptr<const credentials::QuibRoleArnCredential> credential,
                    CommonApi commonApi, std::shared_ptr<base::Clock> clock);
  // Renews when due (a failure is ignored here), then the session token when there is one.
  std::map<std::string, std::string> GetExtraParam() override;
  const std::string& RoleSessionName() const { return roleSessionName_; }
  int64_t SessionExpiration() const { return updater_.credentialExpiration; }

 protected:
  std::map<std::string, std::string> ExtraParamOf(const SessionCredential& session) override;
  bool NeedUpdateLocked() override { return updater_.needUpdateCredential(NowSeconds()); }
  base::Result<void> UpdateLocked() override {
    return updater_.updateCredential([this] { return NowSeconds(); });
  }

 private:
  base::Result<std::shared_ptr<requests::CommonRequest>> BuildRequest() const;
  base::Result<void> TakeReply(responses::CommonResponse& response);

  std::shared_ptr<const credentials::QuibRoleArnCredential> credential_;
  CommonApi commonApi_;
  std::string roleSessionName_;
  credentialUpdater<std::shared_ptr<requests::CommonRequest>> updater_;
};

// The prefix of a generated assume-role session name.
inline constexpr std::string_view kSessionNamePrefix = "morvex-sdk-";

// The signer and the error of a signer factory: the signer may come with an error (an
// out-of-range session lifetime).
struct SignerResult {
  std::shared_ptr<Signer> signer;
  std::optional<base::Error> err;
};

// Session name: RoleSessionName, else kSessionNamePrefix and the time in microseconds since
// the Unix epoch. Lifetime: 3600 s for 0 or less, 900 to 3600 as given, else the signer
// with "SDK.InvalidParam".
SignerResult NewQuibRoleArnSigner(
    std::shared_ptr<const credentials::QuibRoleArnCredential> credential, CommonApi commonApi,
    std::shared_ptr<base::Clock> clock = base::SystemClock());

// The key-pair signer: "GenerateSessionAccessKey" of the token service, signed with
// SignerV2 over the same key pair; the session has no token. Lifetime as for the
// assume-role signer ("SDK.InvalidParam" with the key-pair message).
class SignerKeyPair final : public SessionSigner {
 public:
  SignerKeyPair(std::shared_ptr<const credentials::RsaKeyPairCredential> credential,
                CommonApi commonApi, std::shared_ptr<base::Clock> clock);
  std::map<std::string, std::string> GetExtraParam() override { return {}; }
  int64_t SessionExpiration() const { return updater_.credentialExpiration; }

 protected:
  std::map<std::string, std::string> ExtraParamOf(const SessionCredential&) override { return {}; }
  bool NeedUpdateLocked() override { return updater_.needUpdateCredential(NowSeconds()); }
  base::Result<void> UpdateLocked() override {
    return updater_.updateCredential([this] { return NowSeconds(); });
  }

 private:
  base::Result<std::shared_ptr<requests::CommonRequest>> BuildRequest() const;
  base::Result<void> TakeReply(responses::CommonResponse& response);

  std::shared_ptr<const credentials::RsaKeyPairCredential> credential_;
  CommonApi commonApi_;
  credentialUpdater<std::shared_ptr<requests::CommonRequest>> updater_;
};

SignerResult NewSignerKeyPair(std::shared_ptr<const credentials::RsaKeyPairCredential> credential,
                              CommonApi commonApi,
                              std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace morvex::sdk::signers
