#include "agent/taskengine/timermanager/cron_expression.h"

#include <bit>
#include <charconv>
#include <string>
#include <vector>

#include "agent/taskengine/timermanager/text.h"

namespace morvex::timermanager {
namespace {

enum class FieldKind { kPlain, kDayOfMonth, kMonth, kDayOfWeek, kYear };

struct FieldRule {
  const char* name;
  int min;
  int max;
  FieldKind kind;
};

constexpr FieldRule kFields[7] = {
    {"second", 0, 59, FieldKind::kPlain},   {"minute", 0, 59, FieldKind::kPlain},
    {"hour", 0, 23, FieldKind::kPlain},     {"day-of-month", 1, 31, FieldKind::kDayOfMonth},
    {"month", 1, 12, FieldKind::kMonth},    {"day-of-week", 0, 7, FieldKind::kDayOfWeek},
    {"year", 1970, 2099, FieldKind::kYear},
};

constexpr std::string_view kMonthNames[12][2] = {
    {"jan", "january"},   {"feb", "february"}, {"mar", "march"},    {"apr", "april"},
    {"may", "may"},       {"jun", "june"},     {"jul", "july"},     {"aug", "august"},
    {"sep", "september"}, {"oct", "october"},  {"nov", "november"}, {"dec", "december"},
};
constexpr std::string_view kWeekdayNames[7][2] = {
    {"sun", "sunday"},   {"mon", "monday"}, {"tue", "tuesday"},  {"wed", "wednesday"},
    {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"},
};

std::optional<int> ParseDigits(std::string_view s, std::size_t minLen, std::size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// One value of the field: digits (one or two, four for the year) or a name.
std::optional<int> ParseValue(const FieldRule& rule, std::string_view s) {
  std::optional<int> value;
  if (rule.kind == FieldKind::kYear) {
    value = ParseDigits(s, 4, 4);
  } else {
    value = ParseDigits(s, 1, 2);
  }
  if (!value && rule.kind == FieldKind::kMonth) {
    for (int i = 0; i < 12; ++i) {
      if (s == kMonthNames[i][0] || s == kMonthNames[i][1]) value = i + 1;
    }
  }
  if (!value && rule.kind == FieldKind::kDayOfWeek) {
    for (int i = 0; i < 7; ++i) {
      if (s == kWeekdayNames[i][0] || s == kWeekdayNames[i][1]) value = i;
    }
  }
  if (!value || *value < rule.min || *value > rule.max) return std::nullopt;
  return value;
}

// A step is written like a value of the second field or like a year, and lies between 1
// and the field's largest value.
std::optional<int> ParseStep(const FieldRule& rule, std::string_view s) {
  std::optional<int> step = ParseDigits(s, 1, 2);
  if (step && *step > 59) step.reset();
  if (!step) {
    step = ParseDigits(s, 4, 4);
    if (step && (*step < 1970 || *step > 2099)) step.reset();
  }
  if (!step || *step < 1 || *step > rule.max) return std::nullopt;
  return step;
}

int NextBit(uint64_t mask, int from) {
  if (from >= 64) return -1;
  uint64_t rest = mask & (~uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

}  // namespace

class CronFieldParser {
 public:
  CronFieldParser(CronExpression& expr, int index)
      : expr_(expr), index_(index), rule_(kFields[index]) {}

  base::Result<void> Parse(std::string_view field) {
    std::string lowered = AsciiLower(field);
    std::size_t start = 0;
    while (true) {
      std::size_t comma = lowered.find(',', start);
      std::string_view entry = std::string_view(lowered).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start);
      if (auto ok = ParseEntry(entry); !ok) return ok;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    bool restricted = lowered != "*" && lowered != "?";
    switch (rule_.kind) {
      case FieldKind::kPlain:
        if (index_ == 0) expr_.seconds_ = Bits();
        if (index_ == 1) expr_.minutes_ = Bits();
        if (index_ == 2) expr_.hours_ = static_cast<uint32_t>(Bits());
        break;
      case FieldKind::kDayOfMonth:
        expr_.daysOfMonth_ = static_cast<uint32_t>(Bits());
        expr_.dayOfMonthRestricted_ = restricted;
        break;
      case FieldKind::kMonth:
        expr_.months_ = static_cast<uint32_t>(Bits());
        break;
      case FieldKind::kDayOfWeek: {
        uint64_t bits = Bits();
        if (bits & (1u << 7)) bits = (bits | 1u) & 0x7f;
        expr_.daysOfWeek_ = static_cast<uint32_t>(bits);
        expr_.dayOfWeekRestricted_ = restricted;
        break;
      }
      case FieldKind::kYear:
        for (int y = 1970; y <= 2099; ++y) {
          if (values_[y - rule_.min]) expr_.years_.set(y - 1970);
        }
        break;
    }
    return {};
  }

 private:
  base::Error SyntaxError(std::string_view entry) const {
    return base::Errorf("syntax error in {} field: '{}'", rule_.name, entry);
  }

  // Values as a mask of bit v (not for the year, which does not fit).
  uint64_t Bits() const {
    uint64_t bits = 0;
    for (int v = rule_.min; v <= rule_.max; ++v) {
      if (values_[v - rule_.min]) bits |= uint64_t{1} << v;
    }
    return bits;
  }

  void Add(int lo, int hi, int step) {
    for (int v = lo; v <= hi; v += step) values_.set(v - rule_.min);
  }

  // "a-b" into lo and hi; false when it is not a valid range.
  bool ParseRange(std::string_view s, int* lo, int* hi) const {
    std::size_t dash = s.find('-');
    if (dash == std::string_view::npos) return false;
    auto a = ParseValue(rule_, s.substr(0, dash));
    auto b = ParseValue(rule_, s.substr(dash + 1));
    if (!a || !b) return false;
    if (*a > *b && rule_.kind == FieldKind::kDayOfWeek && *b == 0) b = 7;
    if (*a > *b) return false;
    *lo = *a;
    *hi = *b;
    return true;
  }

  base::Result<void> ParseEntry(std::string_view entry) {
    if (entry.empty()) return base::Fail(base::Errorf("{} field: missing directive", rule_.name));
    if (rule_.kind == FieldKind::kDayOfMonth) {
      if (entry == "l") {
        expr_.lastDayOfMonth_ = true;
        return {};
      }
      if (entry == "lw") {
        expr_.lastWeekdayOfMonth_ = true;
        return {};
      }
      if (entry.size() > 1 && entry.back() == 'w') {
        auto day = ParseValue(rule_, entry.substr(0, entry.size() - 1));
        if (!day) return base::Fail(SyntaxError(entry));
        expr_.nearestWeekdays_ |= 1u << *day;
        return {};
      }
    }
    if (rule_.kind == FieldKind::kDayOfWeek) {
      if (entry.size() > 1 && entry.back() == 'l') {
        auto day = ParseValue(rule_, entry.substr(0, entry.size() - 1));
        if (!day) return base::Fail(SyntaxError(entry));
        expr_.lastDaysOfWeek_ |= 1u << (*day % 7);
        return {};
      }
      if (std::size_t hash = entry.find('#'); hash != std::string_view::npos) {
        auto day = ParseValue(rule_, entry.substr(0, hash));
        auto k = ParseDigits(entry.substr(hash + 1), 1, 1);
        if (!day || !k || *k < 1 || *k > 5) return base::Fail(SyntaxError(entry));
        expr_.nthDaysOfWeek_[*k] |= 1u << (*day % 7);
        return {};
      }
    }
    if (entry == "*" || entry == "?") {
      Add(rule_.min, rule_.max, 1);
      return {};
    }
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      std::string_view base = entry.substr(0, slash);
      int lo = 0, hi = 0;
      if (base == "*") {
        lo = rule_.min;
        hi = rule_.max;
      } else if (auto v = ParseValue(rule_, base)) {
        lo = *v;
        hi = rule_.max;
      } else if (!ParseRange(base, &lo, &hi)) {
        return base::Fail(SyntaxError(entry));
      }
      auto step = ParseStep(rule_, entry.substr(slash + 1));
      if (!step) return base::Fail(base::Errorf("invalid interval {}", entry));
      Add(lo, hi, *step);
      return {};
    }
    if (auto v = ParseValue(rule_, entry)) {
      Add(*v, *v, 1);
      return {};
    }
    int lo = 0, hi = 0;
    if (!ParseRange(entry, &lo, &hi)) return base::Fail(SyntaxError(entry));
    Add(lo, hi, 1);
    return {};
  }

  CronExpression& expr_;
  const int index_;
  const FieldRule& rule_;
  std::bitset<130> values_;  // bit v - min
};

base::Result<CronExpression> CronExpression::Parse(std::string_view text) {
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() != 7) {
    return base::Fail(
        base::Errorf("expected 7 fields in cron expression, found {}", fields.size()));
  }
  CronExpression expr;
  for (int i = 0; i < 7; ++i) {
    CronFieldParser parser(expr, i);
    if (auto ok = parser.Parse(fields[i]); !ok) return base::Fail(ok.error());
  }
  return expr;
}

uint32_t CronExpression::MatchingDays(int year, unsigned month) const {
  using namespace date;
  const year_month ym{date::year(year), date::month(month)};
  const int last = static_cast<int>(unsigned((ym / date::last).day()));
  const int firstWeekday = static_cast<int>(weekday(sys_days(ym / 1)).c_encoding());
  auto weekdayOf = [&](int day) { return (firstWeekday + day - 1) % 7; };
  const uint32_t inMonth = static_cast<uint32_t>(((uint64_t{1} << (last + 1)) - 1) & ~1u);

  uint32_t byMonthDay = daysOfMonth_ & inMonth;
  if (lastDayOfMonth_) byMonthDay |= 1u << last;
  if (lastWeekdayOfMonth_) {
    int day = last;
    if (weekdayOf(day) == 6) day -= 1;  // Saturday
    if (weekdayOf(day) == 0) day -= 2;  // Sunday
    byMonthDay |= 1u << day;
  }
  for (int n = 1; n <= last; ++n) {
    if (!(nearestWeekdays_ & (1u << n))) continue;
    int day = n;
    if (weekdayOf(n) == 6) day = n == 1 ? 3 : n - 1;
    if (weekdayOf(n) == 0) day = n == last ? n - 2 : n + 1;
    byMonthDay |= 1u << day;
  }

  uint32_t byWeekDay = 0;
  for (int day = 1; day <= last; ++day) {
    const uint32_t wd = 1u << weekdayOf(day);
    if ((daysOfWeek_ & wd) || ((lastDaysOfWeek_ & wd) && day + 7 > last) ||
        (nthDaysOfWeek_[(day - 1) / 7 + 1] & wd)) {
      byWeekDay |= 1u << day;
    }
  }

  if (dayOfMonthRestricted_ && dayOfWeekRestricted_) return byMonthDay | byWeekDay;
  if (dayOfMonthRestricted_) return byMonthDay;
  if (dayOfWeekRestricted_) return byWeekDay;
  return inMonth;
}

std::optional<LocalSeconds> CronExpression::NextMatch(LocalSeconds from) const {
  using namespace std::chrono;
  const date::local_days day0 = floor<days>(from);
  const date::year_month_day ymd(day0);
  const date::hh_mm_ss<seconds> tod(from - day0);
  int year = static_cast<int>(ymd.year());
  int month = static_cast<int>(unsigned(ymd.month()));
  int day = static_cast<int>(unsigned(ymd.day()));
  int hour = static_cast<int>(tod.hours().count());
  int minute = static_cast<int>(tod.minutes().count());
  int second = static_cast<int>(tod.seconds().count());
  if (year < 1970) {
    year = 1970;
    month = day = 1;
    hour = minute = second = 0;
  }

  // Each level scans from the current value; when a level moves on, every level below
  // starts again from its smallest value.
  for (; year <= 2099; ++year, month = 1, day = 1, hour = minute = second = 0) {
    if (!years_.test(year - 1970)) continue;
    for (; month <= 12; ++month, day = 1, hour = minute = second = 0) {
      if (!(months_ & (1u << month))) continue;
      const uint32_t days = MatchingDays(year, static_cast<unsigned>(month));
      while (true) {
        const int d = NextBit(days, day);
        if (d < 0) break;
        if (d != day) {
          day = d;
          hour = minute = second = 0;
        }
        const int h = NextBit(hours_, hour);
        if (h < 0) {
          ++day;
          hour = minute = second = 0;
          continue;
        }
        if (h != hour) {
          hour = h;
          minute = second = 0;
        }
        const int m = NextBit(minutes_, minute);
        if (m < 0) {
          ++hour;
          minute = second = 0;
          continue;
        }
        if (m != minute) {
          minute = m;
          second = 0;
        }
        const int sec = NextBit(seconds_, second);
        if (sec < 0) {
          ++minute;
          second = 0;
          continue;
        }
        const date::local_days date{date::year(year) / static_cast<unsigned>(month) /
                                    static_cast<unsigned>(day)};
        return LocalSeconds(date) + hours(hour) + minutes(minute) + seconds(sec);
      }
    }
  }
  return std::nullopt;
}

std::optional<SysSeconds> CronExpression::Next(SystemTime t, const Location& zone) const {
  using namespace std::chrono;
  const SysSeconds after = floor<seconds>(t);
  LocalSeconds from = zone.ToLocal(after) + seconds(1);
  while (true) {
    std::optional<LocalSeconds> match = NextMatch(from);
    if (!match) return std::nullopt;
    Location::Resolved at = zone.Resolve(*match);
    if (at.instant > after) return at.instant;
    // A repeated reading whose first occurrence is past: go on after the repeat.
    from = at.repeatEnd && *at.repeatEnd > *match ? *at.repeatEnd : *match + seconds(1);
  }
}

}  // namespace morvex::timermanager
