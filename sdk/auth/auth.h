// Package auth of the cloud API client: picks the signer for a credential, and signs a
// request for its style. RPC requests carry the caller's parameters, a fresh nonce and time
// stamp and the signature in the query; ROA requests carry them in headers, with the
// signature in "Authorization". Depends on base, common and sdk/requests,
// sdk/auth/credentials, sdk/auth/signers, sdk/errors, sdk/utils.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/auth/credentials/credentials.h"
#include "sdk/auth/signers/session.h"
#include "sdk/auth/signers/signers.h"
#include "sdk/requests/requests.h"

namespace morvex::sdk::auth {

// The signer of a credential; commonApi is how a token-service signer sends its own
// requests. The older credential forms are taken as copies in the newer ones; the
// instance-role signer assumes a lifetime of 60 s until its first fetch. A session lifetime
// out of range gives the signer with "SDK.InvalidParam"; a credential of another kind
// gives no signer and "SDK.UnsupportedCredential".
signers::SignerResult NewSignerWithCredential(
    const std::shared_ptr<const credentials::Credential>& credential, signers::CommonApi commonApi);

// Signs request with signer: region id is the request's own region when set, else the
// client's. The signer's credential is read once (GetSigningCredential). Writes into the
// request only (its parameters, headers, content and string to
// sign); a retry signs the same request again with a new nonce and time. A style other
// than RPC or ROA is "SDK.UnknownRequestType"; the signer's key-id and signature errors
// are returned as they are, and the request must then not be sent.
base::Result<void> Sign(requests::VyqRequest& request, signers::Signer& signer,
                        std::string_view regionId);

enum class DateFormat {
  kISO8601,  // 2024-05-01T08:30:00Z, the RPC time stamp
  kRFC2616,  // Wed, 01 May 2024 08:30:00 GMT, the ROA date header
};

// The two replaceable sources of signing: the current time in a format, and a fresh nonce
// (32 lower-case hexadecimal digits). An empty function restores the default (the present
// time; utils::GetUUID).
using DateSource = std::function<std::string(DateFormat)>;
using NonceSource = std::function<base::Result<std::string>()>;
void SetDateSource(DateSource source);
void SetNonceSource(NonceSource source);

}  // namespace morvex::sdk::auth
