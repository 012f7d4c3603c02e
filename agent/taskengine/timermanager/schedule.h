#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/taskengine/timermanager/cron_expression.h"
#include "agent/taskengine/timermanager/location.h"
#include "base/clock.h"
#include "base/error.h"

namespace morvex::timermanager {

// The detail of a refused schedule: a code the server knows and a message. The error's
// text is "<code>: <message>".
class CronParameterError : public base::ErrorDetail {
 public:
  CronParameterError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  std::string Text() const { return code_ + ": " + message_; }
  bool operator==(const CronParameterError& other) const {
    return code_ == other.code_ && message_ == other.message_;
  }

 private:
  std::string code_;
  std::string message_;
};

// The ten refusals. A failure returns one of them either plain or wrapped: a wrapped error
// reads "<value's text>: <detail>" and has the value as its cause, so Is() finds it.
const base::Error& ErrInvalidAtExpression();
const base::Error& ErrAtExpressionExpired();
const base::Error& ErrInvalidCronExpression();
const base::Error& ErrTimezoneInformationCorrupt();
const base::Error& ErrInvalidGMTOffsetForTimezone();
const base::Error& ErrInvalidGMTOffsetHourForTimezone();
const base::Error& ErrInvalidGMTOffsetMinuteForTimezone();
const base::Error& ErrCronExpressionExpired();
const base::Error& ErrInvalidRateExpression();
const base::Error& ErrRateFrequencyTooLarge();

// "Schedule has finished and no next run" (not a CronParameterError).
const base::Error& ErrNoNextRun();
// "cannot set interval time with 0" (not a CronParameterError).
const base::Error& ErrIntervalZero();

// The CronParameterError that err is when it is a plain value (not wrapped), else null.
// Callers report a plain value's code and the whole text of any other error.
const CronParameterError* PlainCronParameterError(const base::Error& err);
// True when err is, or wraps, a CronParameterError with the code and message of `value`.
bool IsCronParameterError(const base::Error& err, const base::Error& value);

// Tells a timer how long to wait before its next run.
class Scheduled {
 public:
  virtual ~Scheduled() = default;
  // The wait before the next run, seen at wall-clock time `now`. A negative wait means
  // that no further run will come; an error means the same.
  virtual base::Result<Duration> NextRun(SystemTime now) = 0;
  // True when the wait aims at a wall-clock instant (a timer then checks, when the wait
  // ends, that the wall clock has really got there).
  virtual bool FollowsWallClock() const { return true; }
};

// One run at an instant (UTC): any second of the years 0 to 9999 and a fraction of it, so
// also instants a nanosecond count cannot hold.
class AtScheduled : public Scheduled {
 public:
  explicit AtScheduled(SysSeconds seconds, Duration fraction = Duration::zero())
      : seconds_(seconds), fraction_(fraction) {}
  SysSeconds InstantSeconds() const { return seconds_; }
  Duration Fraction() const { return fraction_; }
  // The instant minus t (0 when equal), Duration::max() when that does not fit;
  // ErrAtExpressionExpired when t is after it.
  base::Result<Duration> NextRunFrom(SystemTime t) const;
  base::Result<Duration> NextRun(SystemTime now) override { return NextRunFrom(now); }

 private:
  SysSeconds seconds_;
  Duration fraction_;  // 0 to 1 s
};

// Runs at the instants a cron expression matches, in a zone (none: the machine's zone).
class CronScheduled : public Scheduled {
 public:
  CronScheduled(CronExpression expression, std::optional<timermanager::Location> location)
      : expression_(std::move(expression)), location_(std::move(location)) {}

  const std::optional<timermanager::Location>& Location() const { return location_; }
  // True once a next-run computation found no further matching instant.
  bool NoNextRun() const { return isNoNextRun_.load(); }
  const CronExpression& Expression() const { return expression_; }

  // The wait from t to the first matching instant strictly after it, on the wall clock
  // of `zone`; ErrNoNextRun when there is none.
  base::Result<Duration> NextRunFrom(SystemTime t, const timermanager::Location& zone) const;
  // In the schedule's zone, or the machine's; marks NoNextRun when there is none.
  base::Result<Duration> NextRun(SystemTime now) override;

 private:
  CronExpression expression_;
  std::optional<timermanager::Location> location_;
  std::atomic<bool> isNoNextRun_{false};
};

// Runs on the grid startTime + k × period.
class RateScheduled : public Scheduled {
 public:
  RateScheduled(SystemTime startTime, Duration period) : startTime_(startTime), period_(period) {}
  SystemTime StartTime() const { return startTime_; }
  Duration Period() const { return period_; }
  // The wait to the first grid point strictly after t, and never to startTime itself.
  base::Result<Duration> NextRunFrom(SystemTime t) const;
  base::Result<Duration> NextRun(SystemTime now) override { return NextRunFrom(now); }

 private:
  SystemTime startTime_;
  Duration period_;
};

// Runs every interval; the first run comes at once unless NotImmediately was called. The
// interval may be changed while the timer runs (follow it with the timer's RefreshTimer).
class MutableScheduled : public Scheduled {
 public:
  explicit MutableScheduled(Duration interval) : interval_(interval.count()) {}

  MutableScheduled& SetInterval(Duration d) {
    interval_.store(d.count());
    return *this;
  }
  MutableScheduled& NotImmediately() {
    immediatelyDone_.store(true);
    return *this;
  }
  Duration Interval() const { return Duration(interval_.load()); }
  bool ImmediatelyDone() const { return immediatelyDone_.load(); }

  // Interval 0: ErrIntervalZero. Else 0 the first time (unless NotImmediately), then the
  // interval; a negative interval ends the timer.
  base::Result<Duration> NextRun(SystemTime now) override;
  bool FollowsWallClock() const override { return false; }

 private:
  std::atomic<int64_t> interval_;
  std::atomic<bool> immediatelyDone_{false};
};

// "[at(]YYYY-MM-DDThh:mm:ss[.fraction][)]" in UTC, the wrapper without regard to case.
base::Result<std::shared_ptr<AtScheduled>> NewAtScheduled(std::string_view cronat);
// A cron text of six fields (second to day-of-week), seven (with a year or a zone) or
// eight (a year and a zone). Fails with ErrCronExpressionExpired when no instant after
// the clock's present matches.
base::Result<std::shared_ptr<CronScheduled>> NewCronScheduled(std::string_view cronat,
                                                              Clock& clock = *SystemClock());
// "rate(<n><unit>)", unit s, m, h or d, without regard to case; at most 1000 days.
base::Result<std::shared_ptr<RateScheduled>> NewRateScheduled(std::string_view cronat,
                                                              SystemTime startTime);
std::shared_ptr<MutableScheduled> NewMutableScheduled(Duration interval);

// Exposed for tests: the cron text and the zone of a cron schedule's text, and a zone
// text's zone.
struct CronTextAndLocation {
  std::string cronText;
  std::optional<Location> location;
};
base::Result<CronTextAndLocation> _splitExpressionAndLocation(std::string_view cronat);
base::Result<Location> _parseLocation(std::string_view text);

}  // namespace morvex::timermanager
