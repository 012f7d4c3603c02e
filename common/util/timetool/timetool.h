// Package timetool: the agent's conventions about time: Unix-millisecond stamps for the
// server, the name and offset of the machine's zone, the fixed UTC text form, and
// elapsed time that does not jump when the wall clock is set. Depends on base and the
// process logger only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvex::timetool {

// A wall-clock reading and, when it was taken by Now(), a monotonic one. The difference
// of two values that both carry a monotonic reading is measured on the monotonic clock;
// any other on the wall clock. Adding a span moves both readings.
struct Time {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> mono;

  static Time Now();
  static Time FromWall(std::chrono::system_clock::time_point wall) { return Time{wall, {}}; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Whole milliseconds since the Unix epoch.
  int64_t UnixMilli() const;
};

struct TimeWithZone {
  Time now;
  int32_t offset = 0;  // seconds east of UTC
  std::string name;    // IANA name, else "UTC" or GMT+h:mm / GMT-h:mm
};

// "failed to detect TZ name in system"
const base::Error& ErrDetectSystemTimezoneName();

// Now, the local zone's offset and the zone's name. The name is detected once per process
// (GetCurrentTimezoneName; a failure logs one warning and is not retried); without it the
// name is "UTC" for offset 0, else "GMT", the sign, the whole hours and ":mm" (GMT+8:00,
// GMT-3:30). The offset always follows the local zone as the process sees it.
TimeWithZone NowWithTimezoneName();

// The IANA name of the system's zone, from TZ or else the /etc/localtime link.
base::Result<std::string> GetCurrentTimezoneName();

// Now as milliseconds since the Unix epoch.
int64_t GetAccurateTime();
// The same instant without its monotonic reading.
Time ToAccurateTime(const Time& t);
// base + (t - base): base's wall clock advanced by the really elapsed time when both
// were taken by Now().
Time ToStableElapsedTime(const Time& t, const Time& base);

// The instant in UTC as YYYY-MM-DDTHH:MM:SSZ, without a fraction.
std::string ApiTimeFormat(const Time& t);
std::string ApiTimeFormat(std::chrono::system_clock::time_point t);
std::string UtcNowStr();
// Reads exactly that form (a decimal fraction after the seconds is accepted) as UTC.
base::Result<std::chrono::system_clock::time_point> ParseApiTime(std::string_view text);

// "GMT+5:45" and the like for an offset in seconds east of UTC; "UTC" for 0.
std::string OffsetZoneName(int32_t offset);

// Where zone detection looks. Tests point these into a fixture tree.
struct ZoneSources {
  std::string localtime = "/etc/localtime";
  std::vector<std::string> zoneinfoDirs = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                           "/usr/lib/locale/TZ/"};
};
// Replaces the sources and forgets the detected name, so the next NowWithTimezoneName
// detects again.
void SetZoneSourcesForTest(ZoneSources sources);

}  // namespace morvex::timetool
