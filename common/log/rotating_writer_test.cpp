#include "common/log/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/wraptask.h"

namespace morvex::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Local time as a time point (TZ is set by the fixture).
system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(mktime(&tm));
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class RotatingWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("rot_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<RotatingWriter> Make(bool ignore = false) {
    RotatingWriterOptions o;
    o.pattern = (dir_ / "app.log.%Y%m%d").string();
    o.linkName = (dir_ / "app.log").string();
    o.ignoreRotationError = ignore;
    o.clock = [this] { return now_.load(); };
    return RotatingWriter::New(std::move(o)).value();
  }
  fs::path dir_;
  std::atomic<system_clock::time_point> now_{};
};

TEST_F(RotatingWriterTest, RotatesAtLocalMidnightMovesLinkAndPurgesOldFiles) {
  // Files of the same log: 31 days and exactly 30 days old at the switch, and a newer one.
  auto midnight = Local(2024, 3, 1, 0, 0, 0);
  auto touch = [&](const std::string& name, system_clock::time_point mtime) {
    std::ofstream(dir_ / name) << "old\n";
    struct utimbuf times {
      system_clock::to_time_t(mtime), system_clock::to_time_t(mtime)
    };
    ASSERT_EQ(utime((dir_ / name).c_str(), &times), 0);
  };
  touch("app.log.20240130", midnight - 31 * 24h);
  touch("app.log.20240131", midnight - 30 * 24h);
  touch("app.log.20240210", midnight - 20 * 24h);
  touch("other.log.20240101", midnight - 60 * 24h);

  auto w = Make();
  now_ = Local(2024, 2, 29, 23, 59, 59);  // a leap day, one second before midnight
  ASSERT_TRUE(w->Write("a\n"));
  EXPECT_EQ(fs::read_symlink(dir_ / "app.log"), "app.log.20240229");
  now_ = midnight;
  ASSERT_TRUE(w->Write("b\n"));
  ASSERT_TRUE(w->Write("c\n"));

  EXPECT_EQ(ReadFile(dir_ / "app.log.20240229"), "a\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log.20240301"), "b\nc\n");
  EXPECT_EQ(fs::read_symlink(dir_ / "app.log"), "app.log.20240301");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "b\nc\n");
  EXPECT_TRUE(WaitFor([&] {
    return !fs::exists(dir_ / "app.log.20240130") && !fs::exists(dir_ / "app.log.20240131");
  }));
  EXPECT_TRUE(fs::exists(dir_ / "app.log.20240210"));
  EXPECT_TRUE(fs::exists(dir_ / "other.log.20240101"));
  EXPECT_FALSE(fs::exists(dir_ / "app.log.20240301_lock"));
  EXPECT_FALSE(fs::exists(dir_ / "app.log.20240301_symlink"));

  struct stat st {};
  ASSERT_EQ(stat((dir_ / "app.log.20240301").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u);
}

TEST_F(RotatingWriterTest, LockHeldByAnotherProcessStillSwitchesAndReports) {
  now_ = Local(2024, 5, 6, 12, 0, 0);
  std::ofstream(dir_ / "app.log.20240506_lock") << "";
  for (bool ignore : {false, true}) {
    auto w = Make(ignore);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(w->Write(ignore ? "quiet\n" : "loud\n"));
    std::string err = testing::internal::GetCapturedStderr();
    if (ignore) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, testing::StartsWith("failed to rotate: "));
      EXPECT_THAT(err, testing::EndsWith("\n"));
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "app.log.20240506"), "loud\nquiet\n");
  EXPECT_TRUE(fs::exists(dir_ / "app.log.20240506_lock")) << "another process's lock is kept";
}

// No task for the purge: the line is written all the same, the failure is reported and
// the lock is gone, so the next rotation of the day works.
TEST_F(RotatingWriterTest, PurgeThatCannotStartLeavesNoLockBehind) {
  now_ = Local(2024, 5, 6, 12, 0, 0);
  base::FailTaskStartsForTest(true);
  testing::internal::CaptureStderr();
  auto first = Make();
  ASSERT_TRUE(first->Write("a\n"));
  std::string err = testing::internal::GetCapturedStderr();
  base::FailTaskStartsForTest(false);
  EXPECT_THAT(err, testing::StartsWith("failed to rotate: cannot start a task"));
  EXPECT_FALSE(fs::exists(dir_ / "app.log.20240506_lock"));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(Make()->Write("b\n"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadFile(dir_ / "app.log.20240506"), "a\nb\n");
  EXPECT_FALSE(fs::exists(dir_ / "app.log.20240506_lock"));
}

TEST_F(RotatingWriterTest, UnknownConversionIsRefusedAtCreation) {
  RotatingWriterOptions o;
  o.pattern = (dir_ / "x%Q.%Y").string();
  auto w = RotatingWriter::New(o);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), testing::HasSubstr("%Q"));
}

TEST_F(RotatingWriterTest, UnopenableFileFailsTheWriteAndTheNextWriteRetries) {
  now_ = Local(2024, 5, 6, 12, 0, 0);
  fs::create_directories(dir_ / "app.log.20240506");  // a directory where the file goes
  auto w = Make(true);
  EXPECT_FALSE(w->Write("lost\n"));
  fs::remove(dir_ / "app.log.20240506");
  EXPECT_TRUE(w->Write("kept\n"));
  EXPECT_EQ(ReadFile(dir_ / "app.log.20240506"), "kept\n");
}

}  // namespace
}  // namespace morvex::log
