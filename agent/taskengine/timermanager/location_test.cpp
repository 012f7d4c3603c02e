#include "agent/taskengine/timermanager/location.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/taskengine/timermanager/cron_expression.h"
#include "agent/taskengine/timermanager/test_time.h"

namespace morvex::timermanager {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSkip = "skip: no private mount namespace";

// Runs `body` in a child process and returns what it reports ("" when all held).
std::string InChild(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(out[0]);
    const std::string report = body();
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return report;
}

// Makes the C library read its zone again from TZ or /etc/localtime.
void ReloadLibcZone(const char* tz) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  if (tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", tz, 1);
  }
  ::tzset();
}

struct NextCase {
  const char* expression;
  const char* from;  // UTC
  const char* want;  // UTC
};

// The cases of New York's year, with the rules for the gap and the repeated hour.
const std::vector<NextCase> kNewYork = {
    {"0 0 9 * * * *", "2024-07-01T00:00:00", "2024-07-01T13:00:00"},
    {"0 0 9 * * * *", "2024-12-01T00:00:00", "2024-12-01T14:00:00"},
    {"0 30 2 * * * *", "2024-03-10T06:00:00", "2024-03-10T07:00:00"},
    {"0 */15 2 * * * *", "2024-03-10T07:00:00", "2024-03-11T06:00:00"},
    {"0 0 * * * * *", "2024-03-10T06:00:00", "2024-03-10T07:00:00"},
    {"0 30 1 * * * *", "2024-11-03T04:00:00", "2024-11-03T05:30:00"},
    {"0 30 1 * * * *", "2024-11-03T05:30:00", "2024-11-04T06:30:00"},
    {"0 */30 * * * * *", "2024-11-03T06:10:00", "2024-11-03T07:00:00"},
};

std::string Check(const Location& zone, const std::vector<NextCase>& cases) {
  std::string report;
  for (const auto& c : cases) {
    auto expr = CronExpression::Parse(c.expression);
    if (!expr) return "cannot parse " + std::string(c.expression);
    const std::string got = UtcText(expr->Next(Utc(c.from), zone));
    if (got != c.want) {
      report += std::string(c.expression) + " from " + c.from + ": " + got + ", want " + c.want +
                " (zone " + zone.Name() + ")\n";
    }
  }
  return report;
}

// /etc holding only a plain copy of a zone file as "localtime" (no link, no "timezone"
// file): the date library finds no name, the C library reads the file.
TEST(LocalZoneTest, APlainCopyOfLocaltimeGivesItsOffsets) {
  std::string pattern = (fs::temp_directory_path() / "localzone.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path etc = fs::path(pattern) / "etc";
  fs::create_directories(etc);
  fs::copy_file("/usr/share/zoneinfo/America/New_York", etc / "localtime");

  const std::string report = InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return kSkip;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
      return kSkip;
    }
    ReloadLibcZone(nullptr);
    return Check(Location::DetectLocal(), kNewYork);
  });
  fs::remove_all(pattern);
  if (report == kSkip) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// TZ as a path or as a rule names no zone of the database: the C library's reading holds.
TEST(LocalZoneTest, TzAsAPathOrARuleGivesItsOffsets) {
  const struct {
    const char* tz;
    std::vector<NextCase> cases;
  } cases[] = {
      {":/usr/share/zoneinfo/America/New_York", kNewYork},
      {"/usr/share/zoneinfo/America/New_York", kNewYork},
      {"EST5EDT,M3.2.0,M11.1.0", kNewYork},
      {"NPT-5:45", {{"0 0 9 * * * *", "2024-07-01T00:00:00", "2024-07-01T03:15:00"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(InChild([&] {
                ReloadLibcZone(c.tz);
                return Check(Location::DetectLocal(), c.cases);
              }),
              "");
  }
  // A name of the database stays that zone; empty and "UTC" are UTC.
  EXPECT_EQ(InChild([] {
              ReloadLibcZone("Asia/Shanghai");
              std::string report = Location::DetectLocal().Name() == "Asia/Shanghai" ? "" : "name";
              ReloadLibcZone("");
              if (!(Location::DetectLocal() == Location::Utc())) report += " empty";
              return report;
            }),
            "");
}

}  // namespace
}  // namespace morvex::timermanager
