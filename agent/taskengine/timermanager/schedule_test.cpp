#include "agent/taskengine/timermanager/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/taskengine/timermanager/test_time.h"

namespace morvex::timermanager {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::EndsWith;

// The error is the given value itself, not wrapped.
void ExpectPlain(const base::Error& err, const base::Error& value) {
  EXPECT_TRUE(err.Is(value)) << err.Message();
  const CronParameterError* plain = PlainCronParameterError(err);
  ASSERT_NE(plain, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), value.Message());
}

// The error wraps the given value with a detail: "<value's text>: <detail>".
void ExpectWrapped(const base::Error& err, const base::Error& value, const std::string& detail) {
  EXPECT_TRUE(err.Is(value)) << err.Message();
  EXPECT_TRUE(IsCronParameterError(err, value));
  EXPECT_EQ(PlainCronParameterError(err), nullptr);
  EXPECT_EQ(err.Message(), value.Message() + ": " + detail);
}

TEST(CronParameterErrorTest, TextsCodesAndValueEquality) {
  const struct {
    const base::Error& value;
    const char* text;
  } values[] = {
      {ErrInvalidAtExpression(), "InvalidAtExpression: invalid at expression cannot be parsed"},
      {ErrAtExpressionExpired(),
       "AtExpressionExpired: at expression had expired at the moment of system clock"},
      {ErrInvalidCronExpression(),
       "InvalidCronExpression: invalid cron expression cannot be parsed"},
      {ErrTimezoneInformationCorrupt(),
       "TimezoneInformationCorrupt: Information of sepcified timezone in cron expression "
       "cannot be parsed"},
      {ErrInvalidGMTOffsetForTimezone(),
       "InvalidGMTOffsetForTimezone: invalid GMT+-offset format at timezone field cannot be "
       "parsed"},
      {ErrInvalidGMTOffsetHourForTimezone(),
       "InvalidGMTOffsetHourForTimezone: invalid hour value for GMT+-offset format at timezone "
       "field cannot be parsed"},
      {ErrInvalidGMTOffsetMinuteForTimezone(),
       "InvalidGMTOffsetMinuteForTimezone: invalid minute value for GMT+-offset format at "
       "timezone field cannot be parsed"},
      {ErrCronExpressionExpired(),
       "CronExpressionExpired: cron expression had expired at the moment of system clock"},
      {ErrInvalidRateExpression(),
       "InvalidRateExpression: invalid rate expression cannot be parsed"},
      {ErrRateFrequencyTooLarge(),
       "RateFrequencyTooLarge: specified frequency in rate expression is too large, i.e., "
       "larger than 1,000 days"},
  };
  for (const auto& v : values) {
    EXPECT_EQ(v.value.Message(), v.text);
    const CronParameterError* detail = PlainCronParameterError(v.value);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->Text(), v.text);
    EXPECT_EQ(std::string(v.text), detail->Code() + ": " + detail->Message());
  }
  // A value made elsewhere with the same code and message is the same error.
  auto copy = std::make_shared<const CronParameterError>(
      "InvalidRateExpression", "invalid rate expression cannot be parsed");
  base::Error same = base::Error::WithDetail(copy->Text(), copy);
  EXPECT_TRUE(IsCronParameterError(same, ErrInvalidRateExpression()));
  EXPECT_FALSE(IsCronParameterError(same, ErrRateFrequencyTooLarge()));
  EXPECT_FALSE(IsCronParameterError(ErrNoNextRun(), ErrInvalidRateExpression()));
  EXPECT_EQ(ErrNoNextRun().Message(), "Schedule has finished and no next run");
  EXPECT_EQ(PlainCronParameterError(ErrNoNextRun()), nullptr);
}

TEST(AtScheduledTest, ParsesWithAndWithoutTheWrapper) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"2030-01-02T03:04:05", "2030-01-02T03:04:05"},
      {"at(2030-01-02T03:04:05)", "2030-01-02T03:04:05"},
      {"AT(2030-01-02T03:04:05)", "2030-01-02T03:04:05"},
      {"At(2030-01-02T3:04:05)", "2030-01-02T03:04:05"},
      {"2024-02-29T23:59:59", "2024-02-29T23:59:59"},
      {"2030-01-02T03:04:05.250", "2030-01-02T03:04:05.250000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto at = NewAtScheduled(c.text);
    ASSERT_TRUE(at) << at.error().Message();
    EXPECT_EQ(
        date::format("%Y-%m-%dT%H:%M:%S", SystemTime((*at)->InstantSeconds()) + (*at)->Fraction()),
        std::string(c.want).find('.') == std::string::npos ? std::string(c.want) + ".000000000"
                                                           : std::string(c.want));
  }
}

TEST(AtScheduledTest, RefusesBadTexts) {
  for (const char* text : {"", "at(", "x"}) {
    auto at = NewAtScheduled(text);
    ASSERT_FALSE(at);
    ExpectPlain(at.error(), ErrInvalidAtExpression());
  }
  // The date parser's own errors, not CronParameterError.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"at()", "parsing time \"\": cannot parse"},
      {"2030-02-30T00:00:00", "parsing time \"2030-02-30T00:00:00\": day out of range"},
      {"2030-13-01T00:00:00", "parsing time \"2030-13-01T00:00:00\": month out of range"},
      {"2030-01-02T24:00:00", "parsing time \"2030-01-02T24:00:00\": hour out of range"},
      {"2030-01-02T03:60:00", "parsing time \"2030-01-02T03:60:00\": minute out of range"},
      {"2030-01-02T03:04:60", "parsing time \"2030-01-02T03:04:60\": second out of range"},
      {"2030-01-02 03:04:05", "parsing time \"2030-01-02 03:04:05\": cannot parse"},
      {"2030-1-02T03:04:05", "parsing time \"2030-1-02T03:04:05\": cannot parse"},
      {"2030-01-02T03:04:05Z",
       "parsing time \"2030-01-02T03:04:05Z\": extra text after the seconds"},
      {"at(2030-01-02T03:04:05", "parsing time \"at(2030-01-02T03:04:05\": cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto at = NewAtScheduled(c.text);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error().Message(), c.error);
    EXPECT_EQ(at.error().As<CronParameterError>(), nullptr);
  }
}

TEST(AtScheduledTest, AnswersTheRestUntilTheInstantThenExpires) {
  auto at = NewAtScheduled("at(2030-01-02T03:04:05)");
  ASSERT_TRUE(at);
  EXPECT_EQ(*(*at)->NextRunFrom(Utc("2030-01-02T03:04:04")), seconds(1));
  EXPECT_EQ(*(*at)->NextRunFrom(Utc("2030-01-02T03:04:05")), Duration::zero());
  auto late = (*at)->NextRunFrom(Utc("2030-01-02T03:04:06"));
  ASSERT_FALSE(late);
  ExpectPlain(late.error(), ErrAtExpressionExpired());
}

// Every date that exists is an instant, also where a nanosecond count since 1970 cannot
// hold it: before now it has expired, after now the wait is as long as a span can be.
TEST(AtScheduledTest, InstantsBeyondTheNanosecondRange) {
  const SystemTime now = Utc("2026-12-19T06:00:00.5");
  const struct {
    const char* text;
    std::optional<Duration> wait;  // none: expired
  } cases[] = {
      {"at(2300-01-01T00:00:00)", date::sys_days(date::year(2300) / 1 / 1) -
                                      date::sys_days(date::year(2026) / 12 / 19) - hours(6) -
                                      std::chrono::milliseconds(500)},
      {"at(2400-01-01T00:00:00)", Duration::max()},
      {"9999-12-31T23:59:59.999999999", Duration::max()},
      {"at(2262-04-11T23:47:16)", Utc("2262-04-11T23:47:16") - now},  // still fits
      {"1600-01-01T00:00:00", std::nullopt},
      {"0000-01-01T00:00:00", std::nullopt},
      {"at(2026-12-19T06:00:00.4)", std::nullopt},
      {"at(2026-12-19T06:00:00.5)", Duration::zero()},
      {"at(2026-12-19T06:00:01)", std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto at = NewAtScheduled(c.text);
    ASSERT_TRUE(at) << at.error().Message();
    auto wait = (*at)->NextRunFrom(now);
    if (c.wait) {
      ASSERT_TRUE(wait);
      EXPECT_EQ(*wait, *c.wait);
    } else {
      ASSERT_FALSE(wait);
      ExpectPlain(wait.error(), ErrAtExpressionExpired());
    }
  }
}

TEST(CronScheduledTest, SplitsFieldsIntoCronTextAndZone) {
  const struct {
    const char* text;
    const char* cronText;
    const char* zone;  // "" for none
  } cases[] = {
      {"  0 0 9 * * ?  ", "0 0 9 * * ? *", ""},
      {"0 0 9 * * ? 2030", "0 0 9 * * ? 2030", ""},
      {"0 0 9 * * ? *", "0 0 9 * * ? *", ""},
      {"0 0 9 * * ? ?", "0 0 9 * * ? ?", ""},
      {"0 0 9 * * ? */2", "0 0 9 * * ? */2", ""},
      {"0 0 9 * * ? 2030-2035", "0 0 9 * * ? 2030-2035", ""},
      {"0  0 9 * * ? Asia/Shanghai", "0 0 9 * * ? *", "Asia/Shanghai"},
      {"0 0 9 * * ? GMT", "0 0 9 * * ? *", "UTC"},
      {"0 0 9 * * ? UTC", "0 0 9 * * ? *", "UTC"},
      {"0 0 9 * * ? 2030 GMT+9:00", "0 0 9 * * ? 2030", "GMT+9:00"},
      {"0 0 9 * * ? * xGMT-3:30y", "0 0 9 * * ? *", "GMT-3:30"},
      {"0 0 9 * * ? 2030 Etc/GMT+9", "0 0 9 * * ? 2030", "Etc/GMT+9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = _splitExpressionAndLocation(c.text);
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(split->cronText, c.cronText);
    EXPECT_EQ(split->location ? split->location->Name() : "", c.zone);
  }
  auto offset = _parseLocation("GMT-3:30");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->OffsetAt(SysSeconds{}), -(hours(3) + minutes(30)));
  auto fourteen = _parseLocation("GMT+14:00");
  ASSERT_TRUE(fourteen);
  EXPECT_EQ(fourteen->OffsetAt(SysSeconds{}), hours(14));
}

TEST(CronScheduledTest, RefusesBadFieldCountsAndZones) {
  for (const char* text : {"0 0 9 * *", "0 0 9 * * ? 2030 UTC x", ""}) {
    auto cron = _splitExpressionAndLocation(text);
    ASSERT_FALSE(cron);
    ExpectPlain(cron.error(), ErrInvalidCronExpression());
  }
  const struct {
    const char* zone;
    const base::Error& value;
  } plain[] = {
      {"EST", ErrTimezoneInformationCorrupt()},
      {"Local", ErrTimezoneInformationCorrupt()},
      {"GMT+09:00", ErrInvalidGMTOffsetForTimezone()},
      {"GMT+9", ErrInvalidGMTOffsetForTimezone()},
      {"GMT+15:00", ErrInvalidGMTOffsetForTimezone()},
      {"UTC+9:00", ErrInvalidGMTOffsetForTimezone()},
      {"GMT+1:00GMT+2:00", ErrInvalidGMTOffsetForTimezone()},
      {"GMT+9:60", ErrInvalidGMTOffsetForTimezone()},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.zone);
    auto cron = NewCronScheduled(std::string("0 0 9 * * ? 2030 ") + c.zone);
    ASSERT_FALSE(cron);
    ExpectPlain(cron.error(), c.value);
  }
  auto missing = NewCronScheduled("0 0 9 * * ? Asia/Nowhere");
  ASSERT_FALSE(missing);
  ExpectWrapped(missing.error(), ErrTimezoneInformationCorrupt(), "unknown time zone Asia/Nowhere");
  // The dialect's own errors come back unchanged.
  auto bad = NewCronScheduled("61 0 9 * * ?");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "syntax error in second field: '61'");
  EXPECT_EQ(bad.error().As<CronParameterError>(), nullptr);
}

TEST(CronScheduledTest, RunsInItsZoneAndExpiresWithItsYear) {
  FakeClock clock(Utc("2029-12-31T23:00:00"));
  auto past = NewCronScheduled("0 0 0 1 1 ? 1999", clock);
  ASSERT_FALSE(past);
  ExpectPlain(past.error(), ErrCronExpressionExpired());

  // 09:00 at UTC+9 on New Year's day 2030 is midnight UTC.
  auto cron = NewCronScheduled("0 0 9 1 1 ? 2030 GMT+9:00", clock);
  ASSERT_TRUE(cron) << cron.error().Message();
  ASSERT_TRUE((*cron)->Location());
  EXPECT_EQ((*cron)->Location()->Name(), "GMT+9:00");
  EXPECT_EQ(*(*cron)->NextRun(clock.SystemNow()), hours(1));
  EXPECT_FALSE((*cron)->NoNextRun());
  auto done = (*cron)->NextRun(Utc("2030-01-01T00:00:00"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrNoNextRun()));
  EXPECT_TRUE((*cron)->NoNextRun());

  // Six fields: the machine's zone, any year.
  auto local = NewCronScheduled("0 0 9 * * ?", clock);
  ASSERT_TRUE(local);
  EXPECT_FALSE((*local)->Location());
  EXPECT_EQ(*(*local)->NextRun(clock.SystemNow()),
            *(*local)->NextRunFrom(clock.SystemNow(), Location::Local()));
}

TEST(RateScheduledTest, AcceptsTheGrammarUpToAThousandDays) {
  const SystemTime start = Utc("2024-06-01T10:00:00");
  const struct {
    const char* text;
    Duration period;
  } cases[] = {
      {"rate(5m)", minutes(5)},         {"RATE(5M)", minutes(5)},
      {"Rate  (30 s)", seconds(30)},    {"rate\t(2\th)", hours(2)},
      {"rate(1000d)", hours(24000)},    {"rate(24000h)", hours(24000)},
      {"rate(1440000m)", hours(24000)}, {"rate(86400000s)", hours(24000)},
      {"rate(0001s)", seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rate = NewRateScheduled(c.text, start);
    ASSERT_TRUE(rate) << rate.error().Message();
    EXPECT_EQ((*rate)->Period(), c.period);
    EXPECT_EQ((*rate)->StartTime(), start);
  }
}

TEST(RateScheduledTest, RefusesBadTextsWithPlainAndWrappedErrors) {
  const SystemTime start = Utc("2024-06-01T10:00:00");
  for (const char* text :
       {" rate(5m)", "rate(5m) ", "rate( 5m)", "rate(5m )", "rate(5 m )", "rate(5m)rate(5m)",
        "xrate(5m)", "rate(5w)", "rate(-5m)", "rate(m)", "rate(5.5m)", ""}) {
    SCOPED_TRACE(text);
    auto rate = NewRateScheduled(text, start);
    ASSERT_FALSE(rate);
    ExpectPlain(rate.error(), ErrInvalidRateExpression());
  }
  for (const char* text : {"rate(1001d)", "rate(24001h)", "rate(86400001s)",
                           "rate(9223372036854775807s)", "rate(9223372036854775807d)"}) {
    SCOPED_TRACE(text);
    auto rate = NewRateScheduled(text, start);
    ASSERT_FALSE(rate);
    ExpectPlain(rate.error(), ErrRateFrequencyTooLarge());
  }
  auto zero = NewRateScheduled("rate(0m)", start);
  ASSERT_FALSE(zero);
  ExpectWrapped(zero.error(), ErrInvalidRateExpression(), "Period value should be positive number");
  auto huge = NewRateScheduled("rate(99999999999999999999m)", start);
  ASSERT_FALSE(huge);
  ExpectWrapped(huge.error(), ErrInvalidRateExpression(),
                "parsing \"99999999999999999999\": value out of range");
  // Case folding lets the long s (U+017F) through the pattern; it is no unit of ours.
  auto longS = NewRateScheduled("rate(5\xC5\xBF)", start);
  ASSERT_FALSE(longS);
  ExpectWrapped(longS.error(), ErrInvalidRateExpression(), "Invalid period unit");
}

TEST(RateScheduledTest, NextRunStaysOnTheGridStrictlyAfterNow) {
  auto rate = NewRateScheduled("rate(1h)", Utc("2024-06-01T10:00:00"));
  ASSERT_TRUE(rate);
  const struct {
    const char* at;
    Duration want;
  } cases[] = {
      {"2024-06-01T12:30:00", minutes(30)},
      {"2024-06-01T13:00:00", hours(1)},
      {"2024-06-01T09:00:00", hours(2)},
      {"2024-06-01T10:00:00", hours(1)},
      {"2024-06-01T10:59:59.999", Duration(1000000)},
      {"2034-06-01T10:00:00", hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(*(*rate)->NextRunFrom(Utc(c.at)), c.want);
  }
}

// A start and a now more than a nanosecond span apart: the grid still holds, and a start
// far ahead gives the longest wait instead of a wrapped one.
TEST(RateScheduledTest, StartsFarFromNow) {
  auto old = NewRateScheduled("rate(1h)", Utc("1700-01-01T00:00:00"));
  ASSERT_TRUE(old);
  EXPECT_EQ(*(*old)->NextRunFrom(Utc("2026-12-19T06:30:00")), minutes(30));
  EXPECT_EQ(*(*old)->NextRunFrom(Utc("2026-12-19T06:00:00")), hours(1));
  EXPECT_EQ(*(*old)->NextRunFrom(Utc("2026-12-19T06:59:59.75")), std::chrono::milliseconds(250));

  auto ahead = NewRateScheduled("rate(1000d)", Utc("2262-01-01T00:00:00"));
  ASSERT_TRUE(ahead);
  EXPECT_EQ(*(*ahead)->NextRunFrom(Utc("1700-01-01T00:00:00")), Duration::max());
}

TEST(MutableScheduledTest, FirstRunAtOnceUnlessNotImmediately) {
  const SystemTime now = Utc("2024-06-01T10:00:00");
  auto m = NewMutableScheduled(seconds(60));
  std::vector<Duration> answers;
  for (int i = 0; i < 3; ++i) answers.push_back(*m->NextRun(now));
  EXPECT_EQ(answers, (std::vector<Duration>{Duration::zero(), seconds(60), seconds(60)}));
  m->SetInterval(seconds(5));
  EXPECT_EQ(*m->NextRun(now), seconds(5));

  auto later = NewMutableScheduled(seconds(60));
  later->NotImmediately();
  EXPECT_EQ(*later->NextRun(now), seconds(60));

  auto zero = NewMutableScheduled(Duration::zero());
  auto answer = zero->NextRun(now);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrIntervalZero()));
  EXPECT_EQ(answer.error().Message(), "cannot set interval time with 0");
  EXPECT_FALSE(zero->ImmediatelyDone());
  zero->SetInterval(seconds(1));
  EXPECT_EQ(*zero->NextRun(now), Duration::zero());

  auto once = NewMutableScheduled(-seconds(1));
  EXPECT_EQ(*once->NextRun(now), Duration::zero());
  EXPECT_LT(*once->NextRun(now), Duration::zero());
}

}  // namespace
}  // namespace morvex::timermanager
