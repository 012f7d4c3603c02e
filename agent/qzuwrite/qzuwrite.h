// Package qzuwrite: the special-region ("qzu") authentication headers of the agent. It
// decides from the zone id whether the machine sits in a special region, obtains the
// session id from the server, keeps the header set fresh on a timer, and stores every header
// value in a file of its own in the version's "config" directory, from which the agent's
// companion programs read them (common/qzuread). It plugs into server discovery through the
// two hooks of common/apiserver: the agent's start-up installs CheckQzuRegionByZoneID as the
// region check, and the check installs getQzuHeaders once the headers work. Depends on
// base, common/log, common packages, base/executil and the timer manager; never on the
// agent's feature packages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "common/apiserver/apiserver.h"
#include "common/log/log.h"
#include "common/requester/requester.h"

namespace morvex::timermanager {
class Timer;
class TimerManager;
}  // namespace morvex::timermanager

namespace morvex::qzuwrite {

// The headers, each stored in the file of the same name.
inline constexpr const char* kInstanceIdHeader = "x-vyq-instance-id";
inline constexpr const char* kSerialNumberHeader = "x-vyq-serial-number";
inline constexpr const char* kMacAddressHeader = "x-vyq-mac-address";
inline constexpr const char* kTimestampHeader = "x-vyq-timestamp";
inline constexpr const char* kSessionIdHeader = "x-vyq-session-id";
inline constexpr const char* kSecretCodeHeader = "x-vyq-secret-code";

inline constexpr int64_t defaultQzuPingIntervalSecond = 1800;
inline constexpr int64_t minimumQzuPingIntervalSecond = 30;
// The header files are created with this mode.
inline constexpr unsigned kHeaderFileMode = 0700;

// The special-region check of server discovery. A region id ending in "-qzu" is special;
// otherwise the zone id (from the server's region domain, its "-qzu" domain, then the
// metadata service) decides: one ending in "-<digits>x<digits>" makes the region id
// regionId + "-qzu". For a special region the headers are set up (initQzuHeader) with the
// domain answered region id + domainSuffix, and getQzuHeaders becomes the header hook once
// they work. Never fails: a zone id that cannot be read means "not special".
apiserver::QzuRegionCheck CheckQzuRegionByZoneID(const log::FieldLogger& logger,
                                                 const std::string& regionId,
                                                 const std::string& domainSuffix);

// Stores a token: "session" (the session id) or "code" (the secret code), in memory and in
// its file. Other key names are ignored.
void SetQzuToken(const log::FieldLogger& logger, const std::string& key, const std::string& value);

// The header hook: the header set with the current timestamp, session id and secret code;
// a copy, never an error.
requester::ExtraHeaders getQzuHeaders(const log::FieldLogger& logger);

// Builds the header set from the probe headers, asks the server at domain for a session
// and checks the headers with a connection detection; true (and the refresh timer started)
// when they work.
bool initQzuHeader(const log::FieldLogger& logger, const std::string& domain,
                   const requester::HttpHeaders& probeHeaders);
// Creates and starts the refresh timer once per process (later calls do nothing).
void initQzuTimer(const log::FieldLogger& logger, const std::string& domain,
                  int64_t intervalSecond);

// The session id for "session", the secret code for "code", else "".
std::string getQzuToken(const std::string& key);

// Stores the server's timestamp (Unix milliseconds) and the refresh interval (seconds), in
// memory and as "timestamp,next" in the timestamp file.
void setQzuTimeStamp(const log::FieldLogger& logger, int64_t timestamp, int64_t next);
struct QzuTimeStamp {
  std::string text;
  int64_t timestamp = 0;
  int64_t nextInterval = 0;
};
QzuTimeStamp getQzuTimeStamp();

// The probe facts: the cloud instance id ("unknown" when the metadata service does not
// answer), the first UUID dmidecode reports ("" when none), the first hardware address.
std::string getInstanceId(const log::FieldLogger& logger);
std::string getSerialNumberByDmidecode(const log::FieldLogger& logger);
std::string getFirstMacAddrs(const log::FieldLogger& logger);

// Writes value whole into path (created kHeaderFileMode when missing) under an exclusive
// flock taken without waiting, so a reader holding its shared lock makes this fail at once.
base::Result<void> writeStringToFileWithLock(const std::string& path, const std::string& value);
// Writes the header file name; on failure once more a second later; a second failure is
// logged (the header's name, the path and the error, never the value).
void storeQzuValueIntoFile(const log::FieldLogger& logger, const std::string& name,
                           const std::string& value);

// Tests only: the timer manager the refresh timer is made on (null: the process's), the wait
// before a file is written a second time (empty: one second), the refresh timer once made,
// and forgetting every value, the header set and the timer, as in a new process.
void SetTimerManagerForTest(timermanager::TimerManager* manager);
void SetRetryWaitForTest(std::function<void()> wait);
std::shared_ptr<timermanager::Timer> QzuPingTimerForTest();
void ResetForTest();

}  // namespace morvex::qzuwrite
