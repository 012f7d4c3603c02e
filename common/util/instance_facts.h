// Facts about where the agent runs and whom it talks to (package util): the management
// server's host, the region id, the instance id, the zone id, the instance's access-role
// name, and the URLs built from them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace morvex::util {

// The server's host name from the provider chain; empty when no provider answers (logged
// "Failed to determine API server domain"). A non-empty host is kept for the life of the
// process; an empty one makes the next call ask again. Concurrent callers wait for one
// provider run.
std::string GetServerHost();

// The region id of the provider chain; empty, and logged, when it cannot be determined.
std::string GetRegionId();

// The instance id / zone id from the instance metadata service, kept for the life of the
// process once read. A failed read gives "unknown"; the fact is asked again at most once a
// minute after a failure. Concurrent callers wait for one request. The instance id is read
// with the basic GET, the zone id with HttpGet.
std::string GetInstanceId();
std::string GetAzoneId();

// The instance's access-role name from the metadata service, always fetched afresh; the
// answer (the empty name after a failure, with the error) and the time are kept.
base::Result<std::string> GetRoleName();
// The kept answer while the last fetch is younger than ttl, else GetRoleName().
base::Result<std::string> GetRoleNameTtl(std::chrono::steady_clock::duration ttl);

// Whether the server host is given by MORVEX_PELLON_SERVER_HOST (set and not empty).
bool IsSelfHosted();

// The URL at which a managed instance registers: on the host of MORVEX_PELLON_SERVER_HOST
// when self-hosted; else region + the intranet domain suffix for networkmode "vpc"; else
// region + the public dash suffix when that host passes connection detection, otherwise
// region + the public dot suffix.
std::string GetRegisterService(const std::string& region, const std::string& networkmode);

// "https://" + GetServerHost() + "/tarsk/api/metrics".
std::string GetMetricsService();

// The task reports' URLs, "https://" + GetServerHost() + the report's path: verified
// "/tarsk/api/v1/task/verified", running ".../running", finish ".../finish", timeout
// ".../timeout", error ".../error", invalid ".../invalid", stopped ".../stopped".
std::string GetVerifiedTaskService();
std::string GetRunningOutputService();
std::string GetFinishOutputService();
std::string GetTimeoutOutputService();
std::string GetErrorOutputService();
std::string GetInvalidTaskService();
std::string GetStoppedOutputService();

// Tests only: forgets every kept fact, as in a new process, and replaces the clock that
// times the retry after a failure and the role name's age (an empty function restores the
// steady clock).
void ResetInstanceFactsForTest();
void SetInstanceFactsClockForTest(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace morvex::util
