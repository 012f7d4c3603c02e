#include "agent/taskengine/timermanager/schedule.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/taskengine/timermanager/text.h"
#include "base/timemath.h"

namespace morvex::timermanager {
namespace {

base::Error MakeCronParameterError(std::string code, std::string message) {
  auto detail = std::make_shared<const CronParameterError>(std::move(code), std::move(message));
  std::string text = detail->Text();
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

// "<value's text>: <detail>", keeping the value as the cause.
base::Error Wrap(const base::Error& value, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", value.Message(), detail), value);
}

const RE2& CronYearFieldRegexp() {
  static const RE2 re(R"(^\*$|^\?$|19[789][0-9]|20[0-9]{2}|^\*/(\d+)$)");
  return re;
}

const RE2& GMTOffsetTimezoneRegexp() {
  static const RE2 re(R"(GMT([+-])([0-9]|1[0-4]):([0-5][0-9]))");
  return re;
}

const RE2& rateExpressionRegexp() {
  static const RE2 re(R"((?i)(rate\s*\((\d+)\s*([smhd])\)))");
  return re;
}

// Every non-overlapping match of `re` in `text`, each as its groups 0..n-1.
std::vector<std::vector<std::string_view>> FindAll(const RE2& re, std::string_view text) {
  const int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<std::vector<std::string_view>> matches;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups));
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  sub.data(), groups)) {
      break;
    }
    std::vector<std::string_view> match;
    for (const auto& piece : sub) match.emplace_back(piece.data(), piece.size());
    matches.push_back(std::move(match));
    const std::size_t end = static_cast<std::size_t>(sub[0].data() - text.data()) + sub[0].size();
    pos = sub[0].empty() ? end + 1 : end;
  }
  return matches;
}

template <typename Int>
std::optional<Int> ParseInt(std::string_view s) {
  Int value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

struct AtTime {
  SysSeconds seconds;
  Duration fraction;
};

// The date-time of an at expression: YYYY-MM-DDThh:mm:ss with a one- or two-digit hour
// and an optional decimal fraction of the second, taken as UTC.
base::Result<AtTime> ParseAtTime(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("parsing time \"{}\": {}", text, why));
  };
  std::size_t pos = 0;
  auto digits = [&](std::size_t minLen, std::size_t maxLen) -> std::optional<int> {
    std::size_t start = pos;
    while (pos < text.size() && pos - start < maxLen && text[pos] >= '0' && text[pos] <= '9') {
      ++pos;
    }
    if (pos - start < minLen) return std::nullopt;
    return ParseInt<int>(text.substr(start, pos - start));
  };
  auto literal = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  std::optional<int> year, month, day, hour, minute, second;
  if (!(year = digits(4, 4)) || !literal('-') || !(month = digits(2, 2)) || !literal('-') ||
      !(day = digits(2, 2)) || !literal('T') || !(hour = digits(1, 2)) || !literal(':') ||
      !(minute = digits(2, 2)) || !literal(':') || !(second = digits(2, 2))) {
    return fail("cannot parse");
  }
  int64_t fractionNs = 0;
  if (literal('.')) {
    std::size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fractionNs += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("cannot parse");
  }
  if (pos != text.size()) return fail("extra text after the seconds");
  if (*month < 1 || *month > 12) return fail("month out of range");
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return fail("day out of range");
  if (*hour > 23) return fail("hour out of range");
  if (*minute > 59) return fail("minute out of range");
  if (*second > 59) return fail("second out of range");
  return AtTime{SysSeconds(date::sys_days(ymd)) + std::chrono::hours(*hour) +
                    std::chrono::minutes(*minute) + std::chrono::seconds(*second),
                Duration(fractionNs)};
}

std::string Join(const std::vector<std::string_view>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

}  // namespace

const base::Error& ErrInvalidAtExpression() {
  static const base::Error e =
      MakeCronParameterError("InvalidAtExpression", "invalid at expression cannot be parsed");
  return e;
}
const base::Error& ErrAtExpressionExpired() {
  static const base::Error e = MakeCronParameterError(
      "AtExpressionExpired", "at expression had expired at the moment of system clock");
  return e;
}
const base::Error& ErrInvalidCronExpression() {
  static const base::Error e =
      MakeCronParameterError("InvalidCronExpression", "invalid cron expression cannot be parsed");
  return e;
}
const base::Error& ErrTimezoneInformationCorrupt() {
  static const base::Error e = MakeCronParameterError(
      "TimezoneInformationCorrupt",
      "Information of sepcified timezone in cron expression cannot be parsed");
  return e;
}
const base::Error& ErrInvalidGMTOffsetForTimezone() {
  static const base::Error e =
      MakeCronParameterError("InvalidGMTOffsetForTimezone",
                             "invalid GMT+-offset format at timezone field cannot be parsed");
  return e;
}
const base::Error& ErrInvalidGMTOffsetHourForTimezone() {
  static const base::Error e = MakeCronParameterError(
      "InvalidGMTOffsetHourForTimezone",
      "invalid hour value for GMT+-offset format at timezone field cannot be parsed");
  return e;
}
const base::Error& ErrInvalidGMTOffsetMinuteForTimezone() {
  static const base::Error e = MakeCronParameterError(
      "InvalidGMTOffsetMinuteForTimezone",
      "invalid minute value for GMT+-offset format at timezone field cannot be parsed");
  return e;
}
const base::Error& ErrCronExpressionExpired() {
  static const base::Error e = MakeCronParameterError(
      "CronExpressionExpired", "cron expression had expired at the moment of system clock");
  return e;
}
const base::Error& ErrInvalidRateExpression() {
  static const base::Error e =
      MakeCronParameterError("InvalidRateExpression", "invalid rate expression cannot be parsed");
  return e;
}
const base::Error& ErrRateFrequencyTooLarge() {
  static const base::Error e = MakeCronParameterError(
      "RateFrequencyTooLarge",
      "specified frequency in rate expression is too large, i.e., larger than 1,000 days");
  return e;
}
const base::Error& ErrNoNextRun() {
  static const base::Error e("Schedule has finished and no next run");
  return e;
}
const base::Error& ErrIntervalZero() {
  static const base::Error e("cannot set interval time with 0");
  return e;
}

const CronParameterError* PlainCronParameterError(const base::Error& err) {
  return err.Cause() == nullptr ? err.As<CronParameterError>() : nullptr;
}

bool IsCronParameterError(const base::Error& err, const base::Error& value) {
  const auto* want = value.As<CronParameterError>();
  const auto* got = err.As<CronParameterError>();
  return want != nullptr && got != nullptr && *want == *got;
}

// --- at ---

base::Result<Duration> AtScheduled::NextRunFrom(SystemTime t) const {
  // Whole seconds of both fit in 64 bits; their difference too.
  const SysSeconds tSeconds = std::chrono::floor<std::chrono::seconds>(t);
  const Duration tFraction = t - tSeconds;
  const int64_t seconds = (seconds_ - tSeconds).count();
  if (seconds < 0 || (seconds == 0 && fraction_ < tFraction)) {
    return base::Fail(ErrAtExpressionExpired());
  }
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  if (seconds > kMaxSeconds) return Duration::max();
  return std::chrono::seconds(seconds) + (fraction_ - tFraction);
}

base::Result<std::shared_ptr<AtScheduled>> NewAtScheduled(std::string_view cronat) {
  if (cronat.size() < 4) return base::Fail(ErrInvalidAtExpression());
  std::string_view text = cronat;
  if (AsciiLower(cronat.substr(0, 3)) == "at(" && cronat.back() == ')') {
    text = cronat.substr(3, cronat.size() - 4);
  }
  auto instant = ParseAtTime(text);
  if (!instant) return base::Fail(instant.error());
  return std::make_shared<AtScheduled>(instant->seconds, instant->fraction);
}

// --- cron ---

base::Result<Location> _parseLocation(std::string_view text) {
  text = TrimSpace(text);
  if (text.find('/') != std::string_view::npos) {
    auto zone = Location::LoadLocation(text);
    if (!zone) return base::Fail(Wrap(ErrTimezoneInformationCorrupt(), zone.error().Message()));
    return *zone;
  }
  if (text.find('+') == std::string_view::npos && text.find('-') == std::string_view::npos) {
    if (text == "GMT" || text == "UTC") return Location::Utc();
    return base::Fail(ErrTimezoneInformationCorrupt());
  }
  auto matches = FindAll(GMTOffsetTimezoneRegexp(), text);
  if (matches.size() != 1) return base::Fail(ErrInvalidGMTOffsetForTimezone());
  const auto& m = matches[0];
  auto hours = ParseInt<int>(m[2]);
  if (!hours) return base::Fail(ErrInvalidGMTOffsetHourForTimezone());
  auto minutes = ParseInt<int>(m[3]);
  if (!minutes) return base::Fail(ErrInvalidGMTOffsetMinuteForTimezone());
  std::chrono::seconds offset(*hours * 3600 + *minutes * 60);
  if (m[1] == "-") offset = -offset;
  return Location::FixedZone(std::string(m[0]), offset);
}

base::Result<CronTextAndLocation> _splitExpressionAndLocation(std::string_view cronat) {
  std::string_view trimmed = TrimSpace(cronat);
  std::vector<std::string_view> fields = SplitFields(trimmed);
  switch (fields.size()) {
    case 6:
      return CronTextAndLocation{std::string(trimmed) + " *", std::nullopt};
    case 7: {
      const std::string_view last = fields[6];
      if (RE2::PartialMatch(re2::StringPiece(last.data(), last.size()), CronYearFieldRegexp())) {
        return CronTextAndLocation{std::string(trimmed), std::nullopt};
      }
      auto zone = _parseLocation(last);
      if (!zone) return base::Fail(zone.error());
      fields[6] = "*";
      return CronTextAndLocation{Join(fields), *zone};
    }
    case 8: {
      auto zone = _parseLocation(fields[7]);
      if (!zone) return base::Fail(zone.error());
      fields.pop_back();
      return CronTextAndLocation{Join(fields), *zone};
    }
    default:
      return base::Fail(ErrInvalidCronExpression());
  }
}

base::Result<Duration> CronScheduled::NextRunFrom(SystemTime t,
                                                  const timermanager::Location& zone) const {
  std::optional<SysSeconds> next = expression_.Next(t, zone);
  if (!next) return base::Fail(ErrNoNextRun());
  return SystemTime(*next) - t;
}

base::Result<Duration> CronScheduled::NextRun(SystemTime now) {
  auto wait = NextRunFrom(now, location_ ? *location_ : timermanager::Location::Local());
  if (!wait && wait.error().Is(ErrNoNextRun())) isNoNextRun_.store(true);
  return wait;
}

base::Result<std::shared_ptr<CronScheduled>> NewCronScheduled(std::string_view cronat,
                                                              Clock& clock) {
  auto split = _splitExpressionAndLocation(cronat);
  if (!split) return base::Fail(split.error());
  auto expression = CronExpression::Parse(split->cronText);
  if (!expression) return base::Fail(expression.error());
  auto schedule = std::make_shared<CronScheduled>(std::move(*expression), split->location);
  auto first = schedule->NextRun(clock.SystemNow());
  if (!first && first.error().Is(ErrNoNextRun())) return base::Fail(ErrCronExpressionExpired());
  return schedule;
}

// --- rate ---

base::Result<Duration> RateScheduled::NextRunFrom(SystemTime t) const {
  if (t < startTime_) return base::AddSaturated(base::SubSaturated(startTime_, t), period_);
  // The wait is what is left of the period after the whole periods since the start.
  int64_t since = 0;
  if (!__builtin_sub_overflow(t.time_since_epoch().count(), startTime_.time_since_epoch().count(),
                              &since)) {
    return period_ - Duration(since % period_.count());
  }
  // More than 292 years since the start: the same in whole seconds and a rest, for the
  // whole-second periods of rate expressions.
  if (period_ % std::chrono::seconds(1) != Duration::zero()) return period_;
  const SysSeconds tSeconds = std::chrono::floor<std::chrono::seconds>(t);
  const SysSeconds startSeconds = std::chrono::floor<std::chrono::seconds>(startTime_);
  const int64_t periodSeconds = std::chrono::duration_cast<std::chrono::seconds>(period_).count();
  Duration left = std::chrono::seconds((tSeconds - startSeconds).count() % periodSeconds) +
                  ((t - tSeconds) - (startTime_ - startSeconds));
  if (left < Duration::zero()) left += period_;
  if (left >= period_) left -= period_;
  return period_ - left;
}

base::Result<std::shared_ptr<RateScheduled>> NewRateScheduled(std::string_view cronat,
                                                              SystemTime startTime) {
  auto matches = FindAll(rateExpressionRegexp(), cronat);
  if (matches.size() != 1 || matches[0][1] != cronat) {
    return base::Fail(ErrInvalidRateExpression());
  }
  const std::string_view digits = matches[0][2];
  auto value = ParseInt<int64_t>(digits);
  if (!value) {
    return base::Fail(Wrap(ErrInvalidRateExpression(),
                           fmt::format("parsing \"{}\": value out of range", digits)));
  }
  if (*value == 0) {
    return base::Fail(Wrap(ErrInvalidRateExpression(), "Period value should be positive number"));
  }
  const std::string unit = AsciiLower(matches[0][3]);
  int64_t unitSeconds = 0;
  if (unit == "s") unitSeconds = 1;
  if (unit == "m") unitSeconds = 60;
  if (unit == "h") unitSeconds = 3600;
  if (unit == "d") unitSeconds = 86400;
  if (unitSeconds == 0) return base::Fail(Wrap(ErrInvalidRateExpression(), "Invalid period unit"));
  constexpr int64_t kMaxSeconds = int64_t{1000} * 86400;
  if (*value > kMaxSeconds / unitSeconds) return base::Fail(ErrRateFrequencyTooLarge());
  return std::make_shared<RateScheduled>(startTime, std::chrono::seconds(*value * unitSeconds));
}

// --- mutable ---

base::Result<Duration> MutableScheduled::NextRun(SystemTime) {
  const Duration interval = Interval();
  if (interval == Duration::zero()) return base::Fail(ErrIntervalZero());
  if (!immediatelyDone_.exchange(true)) return Duration::zero();
  return interval;
}

std::shared_ptr<MutableScheduled> NewMutableScheduled(Duration interval) {
  return std::make_shared<MutableScheduled>(interval);
}

}  // namespace morvex::timermanager
