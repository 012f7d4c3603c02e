#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/taskengine/timermanager/location.h"
#include "base/clock.h"
#include "base/error.h"

namespace morvex::timermanager {

// The timer manager's time vocabulary.
using base::Clock;
using base::Duration;
using base::FakeClock;
using base::SteadyTime;
using base::SystemClock;
using base::SystemTime;

// A parsed cron expression of seven fields: second, minute, hour, day-of-month, month,
// day-of-week and year (1970 to 2099).
//
// A field is a comma-separated list of entries: "*" or "?" (every value), a value, a
// range "a-b", "*/s", "v/s" (from v up to the field's maximum) or "a-b/s". Months and
// weekdays may be named ("jan", "january", "sun", "sunday"); weekday 0 and 7 are both
// Sunday, and a range ending at Sunday may write it as 0 ("fri-sun"). Day-of-month also
// takes "L" (the last day), "LW" (the last weekday) and "nW" (the weekday nearest to day
// n within the month); day-of-week takes "nL" (the last such weekday of the month) and
// "n#k" (the k-th, 1 to 5). Entries are case-insensitive; single-digit values of the
// first six fields may carry a leading zero. A reversed range is an error.
//
// A day matches when the day-of-month field matches or the day-of-week field matches,
// counting only a field that is not just "*" or "?"; when both are, every day matches.
class CronExpression {
 public:
  // Errors: "syntax error in <field> field: '<entry>'", "invalid interval <entry>" and
  // "<field> field: missing directive", with the entry lower-cased.
  static base::Result<CronExpression> Parse(std::string_view text);

  // The first matching wall-clock second at or after `from`; none after 2099.
  std::optional<LocalSeconds> NextMatch(LocalSeconds from) const;

  // The first matching instant strictly after t, read on the wall clock of `zone` (the
  // fraction of t's second is dropped first); none after 2099. Gaps and repeats of
  // daylight saving follow Location::Resolve: a match inside a gap runs at the end of
  // the gap, a repeated match runs once, at its first occurrence.
  std::optional<SysSeconds> Next(SystemTime t, const Location& zone) const;

 private:
  CronExpression() = default;
  uint32_t MatchingDays(int year, unsigned month) const;  // bit d set: day d matches

  uint64_t seconds_ = 0;
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t daysOfMonth_ = 0;                 // bits 1..31
  uint32_t nearestWeekdays_ = 0;             // bits 1..31: "nW"
  bool lastDayOfMonth_ = false;              // "L"
  bool lastWeekdayOfMonth_ = false;          // "LW"
  uint32_t months_ = 0;                      // bits 1..12
  uint32_t daysOfWeek_ = 0;                  // bits 0..6
  uint32_t lastDaysOfWeek_ = 0;              // bits 0..6: "nL"
  std::array<uint32_t, 6> nthDaysOfWeek_{};  // [k] bits 0..6: "n#k"
  bool dayOfMonthRestricted_ = false;
  bool dayOfWeekRestricted_ = false;
  std::bitset<130> years_;  // bit y - 1970

  friend class CronFieldParser;
};

}  // namespace morvex::timermanager
