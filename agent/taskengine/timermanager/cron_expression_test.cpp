#include "agent/taskengine/timermanager/cron_expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/taskengine/timermanager/test_time.h"

namespace morvex::timermanager {
namespace {

struct NextCase {
  const char* expression;  // seven fields
  const char* zone;        // IANA name, or "" for UTC
  const char* from;        // UTC
  const char* want;        // UTC, or "none"
};

Location ZoneOf(const char* name) {
  if (std::string(name).empty()) return Location::Utc();
  auto zone = Location::LoadLocation(name);
  EXPECT_TRUE(zone) << name;
  return zone ? *zone : Location::Utc();
}

void ExpectNext(const std::vector<NextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " from " + c.from + " in " + c.zone);
    auto expr = CronExpression::Parse(c.expression);
    ASSERT_TRUE(expr) << expr.error().Message();
    EXPECT_EQ(UtcText(expr->Next(Utc(c.from), ZoneOf(c.zone))), c.want);
  }
}

TEST(CronExpressionTest, NextRunAcrossMonthEndsLeapYearsAndSpecialDays) {
  ExpectNext({
      {"0 0 0 1 * * *", "", "2024-01-31T12:00:00", "2024-02-01T00:00:00"},
      {"0 0 0 31 * * *", "", "2024-04-01T00:00:00", "2024-05-31T00:00:00"},
      {"0 0 0 L * * *", "", "2024-02-01T00:00:00", "2024-02-29T00:00:00"},
      {"0 0 0 L * * *", "", "2023-02-01T00:00:00", "2023-02-28T00:00:00"},
      {"0 0 0 29 2 * *", "", "2024-03-01T00:00:00", "2028-02-29T00:00:00"},
      {"0 0 0 29 feb ? 2025-2027", "", "2024-03-01T00:00:00", "none"},
      {"0 0 0 30 2 * *", "", "2024-01-01T00:00:00", "none"},
      // 2024-08-31 is a Saturday: the last weekday is Friday the 30th.
      {"0 0 12 LW * * *", "", "2024-08-01T00:00:00", "2024-08-30T12:00:00"},
      // 2024-06-15 is a Saturday, 2024-06-01 too (nearest weekday stays in the month),
      // 2024-03-31 a Sunday (the last day: back to Friday the 29th).
      {"0 0 12 15W * * *", "", "2024-06-01T00:00:00", "2024-06-14T12:00:00"},
      {"0 0 12 1W * * *", "", "2024-05-31T13:00:00", "2024-06-03T12:00:00"},
      {"0 0 12 31W * * *", "", "2024-03-01T00:00:00", "2024-03-29T12:00:00"},
      {"0 0 12 ? * 5L *", "", "2024-06-01T00:00:00", "2024-06-28T12:00:00"},
      {"0 0 12 ? * 1#2 *", "", "2024-06-01T00:00:00", "2024-06-10T12:00:00"},
      {"0 0 12 ? * MON#5 *", "", "2024-06-01T00:00:00", "2024-07-29T12:00:00"},
      {"0 0 12 ? * 7L *", "", "2024-06-01T00:00:00", "2024-06-30T12:00:00"},
  });
}

TEST(CronExpressionTest, NextRunOfListsRangesStepsAndNames) {
  ExpectNext({
      {"*/15 * * * * * *", "", "2024-06-03T10:00:07", "2024-06-03T10:00:15"},
      {"* * * * * * *", "", "2024-06-03T10:00:00", "2024-06-03T10:00:01"},
      // The fraction of the starting second is dropped; the answer is strictly after it.
      {"* * * * * * *", "", "2024-06-03T10:00:00.500", "2024-06-03T10:00:01"},
      {"05 07 09 * * * *", "", "2024-06-03T00:00:00", "2024-06-03T09:07:05"},
      {"0 0 10-12/2,23 * * * *", "", "2024-06-03T10:00:00", "2024-06-03T12:00:00"},
      {"0 0 20/2 * * * *", "", "2024-06-03T21:00:00", "2024-06-03T22:00:00"},
      {"0 30 9 * * MON-FRI *", "", "2024-06-07T10:00:00", "2024-06-10T09:30:00"},
      {"0 0 0 ? * fri-sun *", "", "2024-06-03T00:00:00", "2024-06-07T00:00:00"},
      {"0 0 0 ? * fri-sun *", "", "2024-06-08T00:00:00", "2024-06-09T00:00:00"},
      {"0 0 0 * * 7 *", "", "2024-06-03T00:00:00", "2024-06-09T00:00:00"},
      {"0 0 0 1 jan,JULY ? *", "", "2024-02-01T00:00:00", "2024-07-01T00:00:00"},
      {"0 0 0 ? Sep-NOVEMBER/2 SUNDAY *", "", "2024-09-30T00:00:00", "2024-11-03T00:00:00"},
      // Both day fields restricted: either may match (Friday the 7th before the 13th).
      {"0 0 0 13 * fri *", "", "2024-06-01T00:00:00", "2024-06-07T00:00:00"},
      {"0 0 0 13 * * *", "", "2024-06-01T00:00:00", "2024-06-13T00:00:00"},
      {"0 0 0 */10 * ? *", "", "2024-06-01T00:00:00", "2024-06-11T00:00:00"},
  });
}

TEST(CronExpressionTest, NextRunHonoursTheYearFieldAndEndsAfter2099) {
  ExpectNext({
      {"0 0 8 1 1 ? 2030", "", "2024-06-01T00:00:00", "2030-01-01T08:00:00"},
      {"0 0 0 1 1 ? 2020-2030/5", "", "2026-06-01T00:00:00", "2030-01-01T00:00:00"},
      {"0 0 0 1 1 ? */10", "", "2024-06-01T00:00:00", "2030-01-01T00:00:00"},
      {"0 0 0 1 1 ? 2090/3", "", "2095-06-01T00:00:00", "2096-01-01T00:00:00"},
      {"59 59 23 31 12 ? 2099", "", "2099-12-31T23:59:58", "2099-12-31T23:59:59"},
      {"59 59 23 31 12 ? *", "", "2099-12-31T23:59:59", "none"},
      {"0 0 0 1 1 ? 2000", "", "2024-06-01T00:00:00", "none"},
  });
}

TEST(CronExpressionTest, NextRunInFixedAndNamedZones) {
  auto expr = CronExpression::Parse("0 0 9 * * * *");
  ASSERT_TRUE(expr);
  Location plus9 = Location::FixedZone("GMT+9:00", std::chrono::hours(9));
  EXPECT_EQ(UtcText(expr->Next(Utc("2024-06-01T00:00:00"), plus9)), "2024-06-02T00:00:00");
  EXPECT_EQ(UtcText(expr->Next(Utc("2024-05-31T23:59:59"), plus9)), "2024-06-01T00:00:00");
  ExpectNext({
      {"0 0 9 * * * *", "Asia/Shanghai", "2024-06-01T00:00:00", "2024-06-01T01:00:00"},
      {"0 0 9 * * * *", "Asia/Shanghai", "2024-06-01T01:00:00", "2024-06-02T01:00:00"},
      // New York in summer (UTC-4) and in winter (UTC-5).
      {"0 0 9 * * * *", "America/New_York", "2024-07-01T00:00:00", "2024-07-01T13:00:00"},
      {"0 0 9 * * * *", "America/New_York", "2024-12-01T00:00:00", "2024-12-01T14:00:00"},
  });
}

// New York springs forward on 2024-03-10 (02:00 EST becomes 03:00 EDT) and falls back on
// 2024-11-03 (02:00 EDT becomes 01:00 EST). The rule: a time inside the gap runs once, at
// the end of the gap; a time that occurs twice runs once, at its first occurrence.
TEST(CronExpressionTest, DaylightSavingGapRunsOnceAtTheEndOfTheGap) {
  ExpectNext({
      {"0 30 2 * * * *", "America/New_York", "2024-03-10T06:00:00", "2024-03-10T07:00:00"},
      {"0 30 2 * * * *", "America/New_York", "2024-03-10T07:00:00", "2024-03-11T06:30:00"},
      // Four matches fall into the gap: they collapse into one run at 03:00 EDT.
      {"0 */15 2 * * * *", "America/New_York", "2024-03-10T06:59:59", "2024-03-10T07:00:00"},
      {"0 */15 2 * * * *", "America/New_York", "2024-03-10T07:00:00", "2024-03-11T06:00:00"},
      // Around the gap the hourly grid stays on wall-clock hours.
      {"0 0 * * * * *", "America/New_York", "2024-03-10T06:00:00", "2024-03-10T07:00:00"},
      {"0 0 * * * * *", "America/New_York", "2024-03-10T07:00:00", "2024-03-10T08:00:00"},
  });
}

TEST(CronExpressionTest, DaylightSavingRepeatRunsOnceAtTheFirstOccurrence) {
  ExpectNext({
      // 01:30 EDT is 05:30 UTC; 01:30 EST (06:30 UTC) does not run again.
      {"0 30 1 * * * *", "America/New_York", "2024-11-03T04:00:00", "2024-11-03T05:30:00"},
      {"0 30 1 * * * *", "America/New_York", "2024-11-03T05:30:00", "2024-11-04T06:30:00"},
      // From inside the second occurrence the search goes on after the repeated hour.
      {"0 */30 * * * * *", "America/New_York", "2024-11-03T06:10:00", "2024-11-03T07:00:00"},
      {"0 */30 * * * * *", "America/New_York", "2024-11-03T05:45:00", "2024-11-03T07:00:00"},
      // Berlin turns 03:00 CEST back to 02:00 CET at 01:00 UTC: 02:00 ran at 00:00 UTC, so
      // the hourly grid goes on with 03:00 CET, also when asked during the repeat.
      {"0 0 * * * * *", "Europe/Berlin", "2024-10-26T23:30:00", "2024-10-27T00:00:00"},
      {"0 0 * * * * *", "Europe/Berlin", "2024-10-27T00:00:00", "2024-10-27T02:00:00"},
      {"0 0 * * * * *", "Europe/Berlin", "2024-10-27T01:00:00", "2024-10-27T02:00:00"},
  });
}

TEST(CronExpressionTest, RefusesBadEntriesWithTheirTexts) {
  struct Case {
    const char* expression;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"60 * * * * * *", "syntax error in second field: '60'"},
      {"* 60 * * * * *", "syntax error in minute field: '60'"},
      {"* * 24 * * * *", "syntax error in hour field: '24'"},
      {"* * * 32 * * *", "syntax error in day-of-month field: '32'"},
      {"* * * 0 * * *", "syntax error in day-of-month field: '0'"},
      {"* * * * 13 * *", "syntax error in month field: '13'"},
      {"* * * * FOO * *", "syntax error in month field: 'foo'"},
      {"* * * ? * 8 *", "syntax error in day-of-week field: '8'"},
      {"* * * * * * 1969", "syntax error in year field: '1969'"},
      {"* * * * * * 2100", "syntax error in year field: '2100'"},
      {"* * * * * * 99", "syntax error in year field: '99'"},
      {"005 * * * * * *", "syntax error in second field: '005'"},
      {"MON * * * * * *", "syntax error in second field: 'mon'"},
      {"5-2 * * * * * *", "syntax error in second field: '5-2'"},
      {"1-x * * * * * *", "syntax error in second field: '1-x'"},
      {"?/5 * * * * * *", "syntax error in second field: '?/5'"},
      {"* * * L-3 * * *", "syntax error in day-of-month field: 'l-3'"},
      {"* * * 32W * * *", "syntax error in day-of-month field: '32w'"},
      {"* * * ? * 5#6 *", "syntax error in day-of-week field: '5#6'"},
      {"* * * ? * L *", "syntax error in day-of-week field: 'l'"},
      {"* * * ? * 8L *", "syntax error in day-of-week field: '8l'"},
      {"*/0 * * * * * *", "invalid interval */0"},
      {"*/60 * * * * * *", "invalid interval */60"},
      {"* * */24 * * * *", "invalid interval */24"},
      {"* * * * */13 * *", "invalid interval */13"},
      {"* * * * * * */100", "invalid interval */100"},
      {"1-5/ABC * * * * * *", "invalid interval 1-5/abc"},
      {"1,,2 * * * * * *", "second field: missing directive"},
      {"* * * * * * 2030,", "year field: missing directive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto expr = CronExpression::Parse(c.expression);
    ASSERT_FALSE(expr);
    EXPECT_EQ(expr.error().Message(), c.error);
  }
}

TEST(CronExpressionTest, AcceptsStepsUpToTheFieldMaximumAndYearLikeSteps) {
  for (const char* text : {"*/59 */59 */23 */31 */12 */7 */59", "0 0 0 1 1 ? */2099",
                           "0 0 0 1 1 ? 1970/1970", "0 0 0 L,15W,LW 1 ? *"}) {
    SCOPED_TRACE(text);
    auto expr = CronExpression::Parse(text);
    EXPECT_TRUE(expr) << expr.error().Message();
  }
}

}  // namespace
}  // namespace morvex::timermanager
