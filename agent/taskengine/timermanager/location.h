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
  // The machine's own zone (UTC when it cannot be determined), found once per process.
  static const Location& Local();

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
    return zone_ == other.zone_ && offset_ == other.offset_ && name_ == other.name_;
  }

 private:
  Location(std::string name, const date::time_zone* zone, std::chrono::seconds offset)
      : name_(std::move(name)), zone_(zone), offset_(offset) {}

  std::string name_;
  const date::time_zone* zone_ = nullptr;  // null for a fixed offset
  std::chrono::seconds offset_{0};
};

}  // namespace morvex::timermanager
