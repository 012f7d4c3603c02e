#include "common/util/timetool/timetool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.h"

namespace morvex::timetool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/timetool_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl);
    if (const char* tz = getenv("TZ")) oldTz_ = tz;
    for (const char* f :
         {"zi/Asia/Shanghai", "zi/Etc/UTC", "zi2/Europe/Paris", "other/Asia/Tokyo"}) {
      fs::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << "TZif";
    }
    sources_.localtime = root_ / "localtime";
    sources_.zoneinfoDirs = {(root_ / "zi").string() + "/", (root_ / "zi2").string() + "/"};
    SetZoneSourcesForTest(sources_);
    writer_ = std::make_shared<MemoryWriter>();
    log::GetLogger().SetOutput(writer_);
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    SetZoneSourcesForTest({});
    fs::remove_all(root_);
  }
  void Link(const fs::path& target) {
    fs::remove(root_ / "localtime");
    fs::create_symlink(target, root_ / "localtime");
  }
  fs::path root_;
  ZoneSources sources_;
  std::optional<std::string> oldTz_;
  std::shared_ptr<MemoryWriter> writer_;
};

TEST_F(ZoneTest, NameFromTheLocaltimeLinkWhenTzIsUnset) {
  unsetenv("TZ");
  Link(root_ / "zi" / "Asia" / "Shanghai");
  EXPECT_EQ(*GetCurrentTimezoneName(), "Asia/Shanghai");
  // Links are followed to the end.
  fs::create_symlink(root_ / "zi" / "Etc" / "UTC", root_ / "hop");
  Link(root_ / "hop");
  EXPECT_EQ(*GetCurrentTimezoneName(), "Etc/UTC");

  Link(root_ / "other" / "Asia" / "Tokyo");  // outside every zone directory
  auto outside = GetCurrentTimezoneName();
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(ErrDetectSystemTimezoneName()));

  Link(root_ / "zi" / "Missing");
  auto dangling = GetCurrentTimezoneName();
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(dangling.error().Is(ErrDetectSystemTimezoneName()));  // the resolution error
  EXPECT_EQ(dangling.error().Errno(), ENOENT);
}

TEST_F(ZoneTest, NameFromTz) {
  struct Case {
    std::string tz;
    std::optional<std::string> want;  // none: ErrDetectSystemTimezoneName
  };
  const std::vector<Case> cases = {
      {"", "UTC"},
      {"UTC", "UTC"},
      {":UTC", "UTC"},
      {":", std::nullopt},
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Asia/Shanghai", "Asia/Shanghai"},
      {"Europe/Paris", "Europe/Paris"},  // found in the second directory
      {"Asia/Tokyo", std::nullopt},      // in no zone directory
      {"CST-8", std::nullopt},
      {(root_ / "zi" / "Etc" / ".." / "Asia" / "Shanghai").string(), "Asia/Shanghai"},
      {":" + (root_ / "zi2" / "Europe" / "Paris").string(), "Europe/Paris"},
      {(root_ / "other" / "Asia" / "Tokyo").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz.c_str(), 1);
    auto got = GetCurrentTimezoneName();
    if (c.want) {
      ASSERT_TRUE(got) << "TZ=" << c.tz << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << "TZ=" << c.tz;
    } else {
      ASSERT_FALSE(got) << "TZ=" << c.tz << " gave " << *got;
      EXPECT_TRUE(got.error().Is(ErrDetectSystemTimezoneName())) << c.tz;
    }
  }
}

TEST_F(ZoneTest, NowWithTimezoneNameDetectsOnceAndFallsBackToTheOffset) {
  // A POSIX zone 30 minutes west of UTC: no IANA name to find.
  setenv("TZ", "<-0030>0:30", 1);
  std::vector<std::thread> callers;
  std::vector<TimeWithZone> got(8);
  for (int i = 0; i < 8; ++i) callers.emplace_back([&, i] { got[i] = NowWithTimezoneName(); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g.offset, -1800);
    EXPECT_EQ(g.name, "GMT-0:30");
  }
  auto lines = writer_->Lines();
  ASSERT_EQ(lines.size(), 1u);  // one warning, however many callers
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("currentOffsetFromUTC=-1800"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("currentTimezoneAbbr=-0030"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("-00:30"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("failed to detect TZ name in system"), std::string::npos) << lines[0];

  // Detection is not retried; the offset still follows the zone.
  setenv("TZ", "Asia/Kathmandu", 1);
  TimeWithZone later = NowWithTimezoneName();
  EXPECT_EQ(later.offset, 5 * 3600 + 45 * 60);
  EXPECT_EQ(later.name, "GMT+5:45");
  EXPECT_EQ(writer_->Lines().size(), 1u);
}

TEST_F(ZoneTest, NowWithTimezoneNameUsesTheDetectedName) {
  setenv("TZ", "Asia/Shanghai", 1);  // the fixture's file names it; libc has the real rules
  TimeWithZone now = NowWithTimezoneName();
  EXPECT_EQ(now.name, "Asia/Shanghai");
  EXPECT_EQ(now.offset, 8 * 3600);
  EXPECT_TRUE(writer_->Lines().empty());
  ASSERT_TRUE(now.now.mono.has_value());

  SetZoneSourcesForTest(sources_);
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(NowWithTimezoneName().name, "UTC");
}

TEST(OffsetZoneNameTest, Forms) {
  struct Case {
    int32_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0, "UTC"},
      {8 * 3600, "GMT+8:00"},
      {-(3 * 3600 + 1800), "GMT-3:30"},
      {-1800, "GMT-0:30"},
      {20700, "GMT+5:45"},
      {14 * 3600, "GMT+14:00"},
      {-12 * 3600, "GMT-12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(OffsetZoneName(c.offset), c.want) << c.offset;
}

TEST(ApiTimeTest, FormatDropsTheFractionAndParseReadsItBack) {
  system_clock::time_point t = system_clock::from_time_t(1700000000) + 987654321ns;
  EXPECT_EQ(ApiTimeFormat(t), "2023-11-14T22:13:20Z");
  auto back = ParseApiTime(ApiTimeFormat(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, system_clock::from_time_t(1700000000));

  auto fraction = ParseApiTime("2023-11-14T22:13:20.5Z");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(*fraction - system_clock::from_time_t(1700000000), 500ms);
  EXPECT_EQ(*ParseApiTime("2024-02-29T00:00:00.123456789Z") - *ParseApiTime("2024-02-29T00:00:00Z"),
            123456789ns);

  for (std::string bad :
       {"", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20+08:00",
        "2023-1-14T22:13:20Z", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
        "2023-11-14T24:00:00Z", "2023-11-14T22:60:00Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20Zjunk", "x2023-11-14T22:13:20Z"}) {
    auto r = ParseApiTime(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().rfind("parsing time \"" + bad + "\": ", 0), 0u);
  }
}

// Only instants the clock's nanosecond count can hold are read; none wraps around.
TEST(ApiTimeTest, InstantsOutsideTheClocksRangeAreParseErrors) {
  for (std::string far : {"2609-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z",
                          "0000-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z",
                          "1677-09-21T00:12:43.145224191Z"}) {
    auto r = ParseApiTime(far);
    ASSERT_FALSE(r) << far;
    EXPECT_EQ(r.error().Message().rfind("parsing time \"" + far + "\": ", 0), 0u);
  }
  auto last = ParseApiTime("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, system_clock::time_point::max());
  auto first = ParseApiTime("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, system_clock::time_point::min());
}

TEST(ElapsedTimeTest, MonotonicReadingsWinOverWallClockJumps) {
  Time base = Time::Now();
  // The wall clock was set back an hour while 5 s really passed.
  Time end{base.wall - 1h, *base.mono + 5s};
  Time stable = ToStableElapsedTime(end, base);
  EXPECT_EQ(stable.wall - base.wall, 5s);
  EXPECT_EQ(ToAccurateTime(stable).UnixMilli(), ToAccurateTime(base).UnixMilli() + 5000);
  EXPECT_FALSE(ToAccurateTime(stable).mono.has_value());

  // Without a monotonic reading on either side the wall clock is used.
  Time plain = ToStableElapsedTime(ToAccurateTime(end), base);
  EXPECT_EQ(plain.wall - base.wall, -1h);

  Time epoch = Time::FromWall(system_clock::from_time_t(0) + 1999us);
  EXPECT_EQ(epoch.UnixMilli(), 1);
  int64_t before = ToAccurateTime(Time::Now()).UnixMilli();
  int64_t now = GetAccurateTime();
  EXPECT_LE(before, now);
}

}  // namespace
}  // namespace morvex::timetool
