#pragma once

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace morvex::timermanager {

using LocalSeconds = date::local_seconds;
using SysSeconds = date::sys_seconds;

// A time zone in which cron expressions are evaluated: a zone of the IANA database, or a
// fixed offset east of UTC with a name of its own.
class Location {
 public:
  // The zone named "UTC", offset 0.
  static Location Utc();
  static Location FixedZone(std::string name, std::chrono::seconds offset);
  // A zone of the system's IANA database by its name ("Asia/Shanghai"); the error
  // "unknown time zone <name>" when the database lacks it.
  static base::Result<Location> LoadLocation(std::string_view name);
  // The machine's own zone, found once per process (DetectLocal).
  static const Location& Local();
  // The zone TZ names, else the one /etc/localtime names. Where no name is found (TZ a
  // rule or a path, /etc/localtime a plain copy), the zone is the C library's local time,
  // read from the same sources; TZ empty or "UTC" is UTC.
  static Location DetectLocal();

  const std::string& Name() const { return name_; }
  // The offset east of UTC in effect at t.
  std::chrono::seconds OffsetAt(SysSeconds t) const;
  // The wall-clock reading of this zone at t.
  LocalSeconds ToLocal(SysSeconds t) const;

  // The instant of a wall-clock reading. Where daylight saving makes a reading
  // impossible or twofold, this rule applies:
  //  - a reading that falls into a gap (the clock jumps over it) stands for the first
  //    instant after the gap, so every reading of the gap maps to the same instant;
  //  - a reading that occurs twice (the clock is turned back) stands for its first
  //    occurrence; `repeatEnd` is then set to the first reading after the repeated
  //    stretch, where a search for later readings can go on.
  struct Resolved {
    SysSeconds instant;
    std::optional<LocalSeconds> repeatEnd;
  };
  Resolved Resolve(LocalSeconds wall) const;

  bool operator==(const Location& other) const {
    return zone_ == other.zone_ && offset_ == other.offset_ && name_ == other.name_ &&
           libc_ == other.libc_;
  }

 private:
  Location(std::string name, const date::time_zone* zone, std::chrono::seconds offset,
           bool libc = false)
      : name_(std::move(name)), zone_(zone), offset_(offset), libc_(libc) {}

  Resolved ResolveLibc(LocalSeconds wall) const;

  std::string name_;
  const date::time_zone* zone_ = nullptr;  // null for a fixed offset and the C library's
  std::chrono::seconds offset_{0};
  bool libc_ = false;  // the offsets of the C library's local time
};

}  // namespace morvex::timermanager
