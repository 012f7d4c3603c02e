#include "common/util/timetool/timetool.h"

#include <date/date.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/log/log.h"

namespace morvex::timetool {
namespace {

using std::chrono::system_clock;

struct Detection {
  std::mutex mu;
  bool done = false;  // detectSystemTimezoneNameOnce
  std::string systemTimezoneName;
  ZoneSources sources;
};

Detection& State() {
  static Detection d;
  return d;
}

ZoneSources Sources() {
  std::lock_guard lock(State().mu);
  return State().sources;
}

struct LocalZone {
  int32_t offset = 0;
  std::string abbreviation;
};

LocalZone LocalZoneAt(system_clock::time_point t) {
  ::tzset();  // follow TZ as it is now
  time_t secs = system_clock::to_time_t(t);
  struct tm tm {};
  LocalZone z;
  if (::localtime_r(&secs, &tm) != nullptr) {
    z.offset = static_cast<int32_t>(tm.tm_gmtoff);
    z.abbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
  }
  return z;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Result<std::string> ParseLocationName(const std::string& path, const ZoneSources& sources) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return base::Fail(base::Error::FromErrno("realpath " + path));
  }
  std::string abs(resolved);
  for (const auto& dir : sources.zoneinfoDirs) {
    if (abs.rfind(dir, 0) == 0 && Exists(abs)) return abs.substr(dir.size());
  }
  return base::Fail(ErrDetectSystemTimezoneName());
}

bool ConfirmLocationName(const std::string& name, const ZoneSources& sources) {
  for (const auto& dir : sources.zoneinfoDirs) {
    std::string p = dir;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return true;
  }
  return false;
}

// Local time with its numeric offset, as in 2024-05-01T08:30:00+08:00.
std::string Rfc3339(system_clock::time_point t, int32_t offset) {
  auto local = date::floor<std::chrono::seconds>(t) + std::chrono::seconds(offset);
  int32_t abs = offset < 0 ? -offset : offset;
  return date::format("%Y-%m-%dT%H:%M:%S", local) +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

base::Error ParseError(std::string_view text, std::string_view why) {
  return base::Errorf("parsing time \"{}\": {}", text, why);
}

// Reads exactly n ASCII digits at text[pos].
bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() { return Time{system_clock::now(), std::chrono::steady_clock::now()}; }

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t{wall + std::chrono::duration_cast<system_clock::duration>(d), mono};
  if (t.mono) *t.mono += d;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  if (mono && other.mono) return *mono - *other.mono;
  return wall - other.wall;
}

int64_t Time::UnixMilli() const {
  return std::chrono::floor<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

const base::Error& ErrDetectSystemTimezoneName() {
  static const base::Error kErr("failed to detect TZ name in system");
  return kErr;
}

std::string OffsetZoneName(int32_t offset) {
  if (offset == 0) return "UTC";
  int32_t abs = offset < 0 ? -offset : offset;
  return fmt::format("GMT{}{}:{:02}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

static base::Result<std::string> DetectName(const ZoneSources& sources) {
  const char* tz = ::getenv("TZ");
  if (tz == nullptr) return ParseLocationName(sources.localtime, sources);
  std::string value(tz);
  if (value.empty() || value == "UTC" || value == ":UTC") return std::string("UTC");
  if (value[0] == ':') value.erase(0, 1);
  if (value.empty()) return base::Fail(ErrDetectSystemTimezoneName());
  if (value[0] == '/') return ParseLocationName(value, sources);
  if (ConfirmLocationName(value, sources)) return value;
  return base::Fail(ErrDetectSystemTimezoneName());
}

base::Result<std::string> GetCurrentTimezoneName() { return DetectName(Sources()); }

TimeWithZone NowWithTimezoneName() {
  TimeWithZone out;
  out.now = Time::Now();
  LocalZone zone = LocalZoneAt(out.now.wall);
  out.offset = zone.offset;
  std::string name;
  {
    Detection& d = State();
    std::lock_guard lock(d.mu);
    if (!d.done) {
      d.done = true;
      auto detected = DetectName(d.sources);
      if (detected) {
        d.systemTimezoneName = *detected;
      } else {
        log::GetLogger()
            .WithFields({{"currentTime", Rfc3339(out.now.wall, zone.offset)},
                         {"currentTimezoneAbbr", zone.abbreviation},
                         {"currentOffsetFromUTC", zone.offset},
                         {"error", detected.error()}})
            .Warn(
                "Canonical name of the system time zone setting was not detected, the "
                "GMT+/-offset form is used instead");
      }
    }
    name = d.systemTimezoneName;
  }
  out.name = name.empty() ? OffsetZoneName(out.offset) : name;
  return out;
}

int64_t GetAccurateTime() { return ToAccurateTime(Time::Now()).UnixMilli(); }

Time ToAccurateTime(const Time& t) { return Time{t.wall, std::nullopt}; }

Time ToStableElapsedTime(const Time& t, const Time& base) { return base.Add(t.Sub(base)); }

std::string ApiTimeFormat(system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}

std::string ApiTimeFormat(const Time& t) { return ApiTimeFormat(t.wall); }

std::string UtcNowStr() { return ApiTimeFormat(system_clock::now()); }

base::Result<system_clock::time_point> ParseApiTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || text.size() < 5 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text.size() < 8 || text[7] != '-' || !Digits(text, 8, 2, d) || text.size() < 11 ||
      text[10] != 'T' || !Digits(text, 11, 2, h) || text.size() < 14 || text[13] != ':' ||
      !Digits(text, 14, 2, mi) || text.size() < 17 || text[16] != ':' || !Digits(text, 17, 2, s)) {
    return base::Fail(ParseError(text, "not of the form YYYY-MM-DDTHH:MM:SSZ"));
  }
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return base::Fail(ParseError(text, "no digits after the decimal point"));
  }
  if (pos >= text.size() || text[pos] != 'Z' || pos + 1 != text.size()) {
    return base::Fail(ParseError(text, "not of the form YYYY-MM-DDTHH:MM:SSZ"));
  }
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                           date::day(static_cast<unsigned>(d))};
  if (!ymd.month().ok()) return base::Fail(ParseError(text, "month out of range"));
  if (!ymd.ok()) return base::Fail(ParseError(text, "day out of range"));
  if (h > 23 || mi > 59 || s > 59) return base::Fail(ParseError(text, "time of day out of range"));
  // Whole seconds first, which hold any year of four digits; the instant must then fit
  // the clock's nanosecond count.
  const date::sys_seconds secs = date::sys_days(ymd) + std::chrono::hours(h) +
                                 std::chrono::minutes(mi) + std::chrono::seconds(s);
  // Before 1970 the fraction is taken from the following second, so that the first
  // instant the count holds is read too.
  int64_t whole = secs.time_since_epoch().count();
  int64_t part = nanos;
  if (whole < 0 && part > 0) {
    whole += 1;
    part -= 1'000'000'000;
  }
  int64_t count = 0;
  if (__builtin_mul_overflow(whole, int64_t{1'000'000'000}, &count) ||
      __builtin_add_overflow(count, part, &count)) {
    return base::Fail(ParseError(text, "instant out of range"));
  }
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(count)));
}

void SetZoneSourcesForTest(ZoneSources sources) {
  Detection& d = State();
  std::lock_guard lock(d.mu);
  d.sources = std::move(sources);
  d.done = false;
  d.systemTimezoneName.clear();
}

}  // namespace morvex::timetool
