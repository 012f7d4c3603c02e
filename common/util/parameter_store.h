// Parameter-store placeholders in command texts (package util): "{{jyv:name}}" and
// "{{jyv-secret:name}}" are replaced by values read from the orchestration service with the
// instance's access-role credentials. The service's client is reached through a factory
// that the cloud API client installs; nothing here depends on that client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace morvex::util {

// A value, or on failure a message describing it together with an error whose text is the
// code the task engine reports.
struct ParameterText {
  std::string text;
  std::optional<base::Error> err;
};

// "RoleNameFailed": the instance's access-role name cannot be read.
const base::Error& ErrRoleNameFailed();
// "ParameterStoreNotAccessible": the service's client cannot be set up.
const base::Error& ErrParameterStoreNotAccessible();
// "ParameterFailed": a read failed (or a text needs too many substitutions).
const base::Error& ErrParameterFailed();
// "Invalid matchGroups", "Invalid matchGroups[0]", "Invalid matchGroups[1]",
// "Invalid ParamType": a placeholder that cannot be taken apart (empty message text).
const base::Error& ErrInvalidMatchGroups();
const base::Error& ErrInvalidMatchGroup0();
const base::Error& ErrInvalidMatchGroup1();
const base::Error& ErrInvalidParamType();

// At most this many placeholders are replaced in one text; a text needing more fails with
// ErrParameterFailed (a stored value may lead back to its own placeholder).
inline constexpr int kMaxParameterSubstitutions = 64;

// One read as the orchestration service's client sends it.
struct ParameterRequest {
  std::string action;          // "GetParameter" or "GetSecretParameter"
  std::string name;            // the parameter's name
  std::string withDecryption;  // "true" for the secret read (the decrypted value), else ""
  std::string scheme;          // "https"
};

// The orchestration service's client as the placeholders use it: one per read.
class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  // "vpc" makes the client use the service's VPC endpoint, "" the public one.
  virtual void SetNetwork(const std::string& network) = 0;
  // Sends the signed request; the reply's parameter value, or the transport's, the
  // signer's or the server's error.
  virtual base::Result<std::string> DoAction(const ParameterRequest& request) = 0;
};

// Makes a client whose requests are signed with the temporary credentials of the role.
// regionId may be empty.
using NewClientWithFyxQuibRoleFunc =
    std::function<base::Result<std::unique_ptr<ParameterStoreClient>>(const std::string& regionId,
                                                                      const std::string& roleName)>;
// Installs the factory (an empty function unsets it; every read then fails with
// ErrParameterStoreNotAccessible).
void SetNewClientWithFyxQuibRoleFunc(NewClientWithFyxQuibRoleFunc factory);

// Replaces the placeholders one after another, leftmost first, searching again from the
// start after each replacement, so a value holding a placeholder is resolved too. White
// space may stand around the type word, the colon and the name; a name is one or more
// letters, digits, "_", "-" and ".". The first failure ends the replacement: its message and
// error are returned.
ParameterText ReplaceAllParameterStore(const std::string& param);

// One plain / secret (decrypted) parameter read.
ParameterText GetParam(const std::string& name);
ParameterText GetSecretParam(const std::string& name);

}  // namespace morvex::util
