// Package hybrid: enrolling a machine outside the cloud as a managed instance with an
// activation code, withdrawing it again, and the start-up migration of the fingerprint's
// former file. Register and UnRegister print their outcome on standard output for the root
// command line. Depends on base, common/log, common/metrics, common/util (HTTP helpers and
// instance facts), common/util/osutil, common/process and common packages (instance,
// apiserver, httpbase, settings); never on the agent's start-up or channels.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/requester/requester.h"

namespace morvex::hybrid {

// One registration tag: JSON {"key": ..., "value": ...}.
struct Tag {
  std::string Key;
  std::string Value;
};

// The registration request, sent as one JSON object with the keys "activationCode",
// "machineId", "fingerprint", "regionId", "instanceName", "hostname", "intranetIp",
// "osVersion", "osType", "agentVersion", "publicKey", "activationId", "tag", in this order.
struct RegisterInfo {
  std::string Code;
  std::string MachineId;
  std::string Fingerprint;
  std::string RegionId;
  std::string InstanceName;
  std::string Hostname;
  std::string IntranetIp;
  std::string OsVersion;
  std::string OsType;
  std::string ClientVersion;
  std::string PublicKeyBase64;
  std::string Id;
  std::vector<hybrid::Tag> Tag;

  std::string ToJSON() const;
};

// The registration reply; unknown keys are ignored, missing ones stay zero or empty.
struct registerResponse {
  int64_t Code = 0;
  std::string InstanceId;
  std::string ErrCode;
  std::string ErrMsg;

  // "{" + the four values separated by blanks + "}".
  std::string Text() const;
};

// Enrols the machine: a fresh RSA key pair, the fingerprint, the request with the machine's
// facts and the public key; on the server's code 200 the identity files are stored and, with
// need_restart, the agent service is restarted. True when the machine is registered now (the
// registration metrics event is then sent). The activation code is never logged or printed.
bool Register(const std::string& region, const std::string& code, const std::string& id,
              const std::string& name, const std::string& networkmode, bool need_restart,
              const std::vector<Tag>& tags);

// Asks the server to drop the registration; once it confirms (a JSON reply with code 200),
// the identity files are removed (the hardware record stays) and, with need_restart, the
// agent service is restarted. True when the server confirmed.
bool UnRegister(bool need_restart);

// On a managed instance, moves a fingerprint left in the former file "fingerprint" into
// "machine-id". Never fails.
void CheckFingerprint();

// ---- Internal steps, exposed for tests ----

struct RegisterReply {
  registerResponse response;
  std::optional<base::Error> err;
};
// Posts info to the register service of its region and networkmode with the given headers
// (beside the User-Agent) and decodes the reply; a decoding error comes with what was
// decoded.
RegisterReply doRegister(const RegisterInfo& info, const std::string& networkmode,
                         const requester::HttpHeaders& headers);

// A fresh 2048-bit RSA key: the private key as PKCS #1 PEM to priOut, then the public key as
// SubjectPublicKeyInfo PEM to pubOut.
base::Result<void> genRsaKey(std::ostream& pubOut, std::ostream& priOut);

// Runs "morvex-service" from the search path with "--stop", then with "--start", each in a
// process group of its own for at most 10 s; the results are ignored.
void restartService();

// RemoveInstanceInfo, then the saved fingerprint with the machine's current hardware hash,
// then the restart when need_restart.
void clean_unregister_data(bool need_restart);

// Whether an instance id from the metadata service may be sent: 1 to 32 bytes, each a tab
// or at least 0x20 and not 0x7F.
bool ValidInstanceId(const std::string& id);

// Tests only: where Register and UnRegister print (null: standard output).
void SetOutputForTest(std::ostream* out);

}  // namespace morvex::hybrid
