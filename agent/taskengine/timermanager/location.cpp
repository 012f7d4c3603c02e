#include "agent/taskengine/timermanager/location.h"

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace morvex::timermanager {

Location Location::Utc() { return Location("UTC", nullptr, std::chrono::seconds(0)); }

Location Location::FixedZone(std::string name, std::chrono::seconds offset) {
  return Location(std::move(name), nullptr, offset);
}

base::Result<Location> Location::LoadLocation(std::string_view name) {
  // The database is a list of the names found under the zone-information directory, so
  // a name is only ever looked up in it, never opened as a path.
  try {
    const date::time_zone* zone = date::locate_zone(name);
    // The zone's data is read on first use: read it here, where a failure can be told.
    zone->get_info(date::sys_seconds{});
    return Location(std::string(zone->name()), zone, std::chrono::seconds(0));
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("unknown time zone {}", name));
  }
}

// TZ first (empty means UTC, a leading ':' is dropped, a name the database lacks means
// UTC), else the zone /etc/localtime names, else UTC.
const Location& Location::Local() {
  static const Location local = [] {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
      std::string_view name(tz);
      if (!name.empty() && name.front() == ':') name.remove_prefix(1);
      if (name.empty() || name == "UTC") return Utc();
      auto loaded = LoadLocation(name);
      return loaded ? *loaded : Utc();
    }
    try {
      const date::time_zone* zone = date::current_zone();
      zone->get_info(date::sys_seconds{});
      return Location(std::string(zone->name()), zone, std::chrono::seconds(0));
    } catch (const std::exception&) {
      return Utc();
    }
  }();
  return local;
}

std::chrono::seconds Location::OffsetAt(SysSeconds t) const {
  if (zone_ == nullptr) return offset_;
  return zone_->get_info(t).offset;
}

LocalSeconds Location::ToLocal(SysSeconds t) const {
  if (zone_ == nullptr) return LocalSeconds((t + offset_).time_since_epoch());
  return zone_->to_local(t);
}

Location::Resolved Location::Resolve(LocalSeconds wall) const {
  if (zone_ == nullptr) return {SysSeconds(wall.time_since_epoch() - offset_), std::nullopt};
  const date::local_info info = zone_->get_info(wall);
  switch (info.result) {
    case date::local_info::unique:
      return {SysSeconds(wall.time_since_epoch() - info.first.offset), std::nullopt};
    case date::local_info::nonexistent:
      return {info.second.begin, std::nullopt};
    case date::local_info::ambiguous:
      break;
  }
  // The earlier period ends at the transition; until then the wall clock showed the
  // readings that the later period repeats.
  LocalSeconds end((info.first.end + info.first.offset).time_since_epoch());
  return {SysSeconds(wall.time_since_epoch() - info.first.offset), end};
}

}  // namespace morvex::timermanager
