#include "agent/taskengine/timermanager/location.h"

#include <date/tz.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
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

const Location& Location::Local() {
  static const Location local = DetectLocal();
  return local;
}

Location Location::DetectLocal() {
  const Location libc("Local", nullptr, std::chrono::seconds(0), true);
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty() || name == "UTC") return Utc();
    auto loaded = LoadLocation(name);
    return loaded ? *loaded : libc;
  }
  try {
    const date::time_zone* zone = date::current_zone();
    zone->get_info(date::sys_seconds{});
    return Location(std::string(zone->name()), zone, std::chrono::seconds(0));
  } catch (const std::exception&) {
    return libc;
  }
}

namespace {

// The C library's offset east of UTC at t; instants its time_t cannot hold (a 32-bit one
// ends in 2038) take the offset at the nearest one it can.
std::chrono::seconds LibcOffsetAt(SysSeconds t) {
  using Limits = std::numeric_limits<time_t>;
  const int64_t count = t.time_since_epoch().count();
  const time_t clamped =
      static_cast<time_t>(std::clamp<int64_t>(count, static_cast<int64_t>(Limits::min()) + 86400,
                                              static_cast<int64_t>(Limits::max()) - 86400));
  struct tm local {};
  if (::localtime_r(&clamped, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace

std::chrono::seconds Location::OffsetAt(SysSeconds t) const {
  if (libc_) return LibcOffsetAt(t);
  if (zone_ == nullptr) return offset_;
  return zone_->get_info(t).offset;
}

LocalSeconds Location::ToLocal(SysSeconds t) const {
  if (libc_) return LocalSeconds((t + LibcOffsetAt(t)).time_since_epoch());
  if (zone_ == nullptr) return LocalSeconds((t + offset_).time_since_epoch());
  return zone_->to_local(t);
}

// The same rule as for a zone of the database, from the offsets around the reading: the
// C library tells offsets of instants only, so the instants the reading can stand for are
// tried with the offsets in effect a day before and a day after it.
Location::Resolved Location::ResolveLibc(LocalSeconds wall) const {
  constexpr std::chrono::hours kDay(24);
  const SysSeconds asUtc(wall.time_since_epoch());
  const std::chrono::seconds before = LibcOffsetAt(asUtc - kDay);
  const std::chrono::seconds after = LibcOffsetAt(asUtc + kDay);
  const SysSeconds early = asUtc - before;  // the reading under the earlier offset
  const SysSeconds late = asUtc - after;    // and under the later one
  const bool earlyHolds = LibcOffsetAt(early) == before;
  const bool lateHolds = LibcOffsetAt(late) == after;
  // The first instant that has the later offset, between the two candidates.
  auto transition = [&] {
    SysSeconds lo = std::min(early, late) - kDay;  // has `before`
    SysSeconds hi = std::max(early, late) + kDay;  // has `after`
    while (hi - lo > std::chrono::seconds(1)) {
      const SysSeconds mid = lo + (hi - lo) / 2;
      (LibcOffsetAt(mid) == before ? lo : hi) = mid;
    }
    return hi;
  };
  if (before == after || (earlyHolds && !lateHolds)) return {early, std::nullopt};
  if (lateHolds && !earlyHolds) return {late, std::nullopt};
  const SysSeconds change = transition();
  if (!earlyHolds) return {change, std::nullopt};  // in the gap
  // Shown twice: the first time, and the search goes on where the earlier period ends.
  return {std::min(early, late), LocalSeconds((change + before).time_since_epoch())};
}

Location::Resolved Location::Resolve(LocalSeconds wall) const {
  if (libc_) return ResolveLibc(wall);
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
