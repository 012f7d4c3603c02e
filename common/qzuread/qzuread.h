// Package qzuread: the special-region ("qzu") headers for the programs that do not fetch
// them themselves (the plug-in manager, the updater, the agent's data-encryption
// subcommand). Their start-up installs CheckQzuRegionByRegionID as the region check of
// server discovery; in a special region the headers are then read from the files the agent
// keeps in its version's "config" directory, one file per header, and read again once the
// validity the timestamp file gives has passed. Depends on base, common/log,
// common/pathutil, common/requester and common/apiserver (for the hook it sets).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/apiserver/apiserver.h"
#include "common/log/log.h"
#include "common/requester/requester.h"

namespace morvex::qzuread {

// The header files in the order read; each header is named like its file. The timestamp
// file holds "timestamp,nextInterval" (Unix milliseconds, seconds).
inline constexpr const char* kTimestampHeader = "x-vyq-timestamp";
inline constexpr const char* kSessionIdHeader = "x-vyq-session-id";
inline constexpr const char* kSecretCodeHeader = "x-vyq-secret-code";
inline constexpr const char* kInstanceIdHeader = "x-vyq-instance-id";
inline constexpr const char* kSerialNumberHeader = "x-vyq-serial-number";
inline constexpr const char* kMacAddressHeader = "x-vyq-mac-address";

// A region id of at least 4 bytes ending in "-qzu" marks a special region: logs it, sets
// the header hook to getQzuHeadersFromFile and answers (regionId, true). Otherwise
// (regionId, false). intranetDomain is not used.
apiserver::QzuRegionCheck CheckQzuRegionByRegionID(const log::FieldLogger& logger,
                                                   const std::string& regionId,
                                                   const std::string& intranetDomain);

// The current special-region headers: the cached ones while the timestamp file's validity
// lasts, else read anew from the files. A failed refresh logs, keeps the previous headers
// and returns them (possibly none) with the error.
requester::ExtraHeaders getQzuHeadersFromFile(const log::FieldLogger& logger);

// Tests only: the clock giving Unix seconds now (empty restores the system clock), the
// wait before a header file is read a second time (empty restores the 1-second wait), and
// forgetting the cached headers.
void SetClockForTest(std::function<int64_t()> unixSeconds);
void SetRetryWaitForTest(std::function<void()> wait);
void ResetForTest();

}  // namespace morvex::qzuread
