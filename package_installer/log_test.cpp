#include "package_installer/log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "package_installer/installer_test_support.h"
#include "package_installer/stack_unwind.h"
#include "package_installer/string_util.h"

namespace morvex::installer {
namespace {

using namespace testsupport;

constexpr std::int64_t kDay = 86400;

// Local time in the tests' fixed zone (5:30 east of UTC, no daylight saving).
std::int64_t Local(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = 0;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

void SetMtime(const std::string& path, std::int64_t t) {
  struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::int64_t Ctime(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_ctime);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A line of the library's default format: "YYYY-MM-DD hh:mm:ss,mmm " + rest.
bool IsLine(const std::string& line, const std::string& rest) {
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd,ddd ";
  if (line.size() != kShape.size() + rest.size() || line.substr(kShape.size()) != rest) {
    return false;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if ((kShape[i] == 'd') != digit || (kShape[i] != 'd' && line[i] != kShape[i])) return false;
  }
  return true;
}

// The directory's entries other than "." and "..", sorted.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The installer's log in a directory of its own. The process has one log, set up once, so
// each case runs the installer's side in a child process and looks at the files after.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
  }
  void TearDown() override {
    Log::get().SetNowForTest(nullptr);
    Log::get().SetRollingTime("day");
  }

  // In a child: the clock at now, the log set up, body, then exit (which finalises the
  // log). After each of the child's own steps the log's modification time is put back to
  // now, as if those lines had been written at now, so only the set-up line can roll.
  void RunInstaller(
      std::int64_t now, const std::function<void()>& body = [] {}) {
    EXPECT_EXIT(
        {
          Log::get().SetNowForTest([now] { return now; });
          Log::get().Initialise(path_, 30);
          SetMtime(path_, now);
          body();
          SetMtime(path_, now);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  TempDir dir_;
  std::string path_ = dir_ / "morvex_installer.log";
};

// The first line of a new day copies the file to its dated name (stamped one day before
// now, to the minute), empties it and is then its first line; an older copy of that name
// is overwritten. The stamp does not depend on the age of the content.
TEST_F(LogTest, RollsAtTheFirstLineOfANewDay) {
  std::int64_t now = Local(2021, 3, 6, 0, 5, 30);
  for (std::int64_t modified : {Local(2021, 3, 5, 23, 50), Local(2021, 3, 3, 10, 0)}) {
    WriteText(path_, "old line\n");
    SetMtime(path_, modified);
    std::string copy = dir_ / "morvex_installer_202103050005.log";
    WriteText(copy, "an older copy of the same name, longer than the log");

    RunInstaller(now);

    EXPECT_EQ(ReadText(copy), "old line\n");
    std::vector<std::string> lines = Lines(ReadText(path_));
    ASSERT_EQ(lines.size(), 2u) << ReadText(path_);
    EXPECT_TRUE(IsLine(lines[0], "INFO [default] LOG INITIALISED")) << lines[0];
    EXPECT_TRUE(IsLine(lines[1], "INFO [default] LOG FINALISED")) << lines[1];
    EXPECT_EQ(
        Entries(dir_.path()),
        (std::vector<std::string>{"morvex_installer.log", "morvex_installer_202103050005.log"}));
  }
}

TEST_F(LogTest, NoRollWithinTheDay) {
  WriteText(path_, "old line\n");
  SetMtime(path_, Local(2021, 3, 6, 0, 1));
  RunInstaller(Local(2021, 3, 6, 23, 59, 59), [] { Log::Info(std::string("second")); });

  std::vector<std::string> lines = Lines(ReadText(path_));
  ASSERT_EQ(lines.size(), 4u) << ReadText(path_);
  EXPECT_EQ(lines[0], "old line");
  EXPECT_TRUE(IsLine(lines[1], "INFO [default] LOG INITIALISED"));
  EXPECT_TRUE(IsLine(lines[2], "INFO [default] second"));
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"morvex_installer.log"});
}

// The rule of each period, on the file's modification time against now.
TEST_F(LogTest, RollingPeriods) {
  WriteText(path_, "x");
  struct Case {
    const char* period;
    std::int64_t modified;
    std::int64_t now;
    bool due;
  };
  for (const Case& c : std::vector<Case>{
           {"day", Local(2021, 3, 5, 23, 59), Local(2021, 3, 6, 0, 0), true},
           {"day", Local(2021, 3, 6, 0, 0), Local(2021, 3, 6, 23, 59, 59), false},
           {"DAY", Local(2021, 2, 6, 12, 0), Local(2021, 3, 6, 12, 0), true},
           {"day", Local(2020, 3, 6, 12, 0), Local(2021, 3, 6, 12, 0), true},
           {"month", Local(2021, 1, 31, 10, 0), Local(2021, 1, 31, 23, 59), false},
           {"month", Local(2021, 1, 1, 0, 0), Local(2021, 1, 31, 23, 59, 59), false},
           {"month", Local(2021, 1, 31, 23, 59), Local(2021, 2, 1, 0, 0), true},
           {"MONTH", Local(2020, 1, 15, 0, 0), Local(2021, 1, 15, 0, 0), true},
           {"hour", Local(2021, 3, 6, 10, 0), Local(2021, 3, 6, 10, 59, 59), false},
           {"HOUR", Local(2021, 3, 6, 10, 59), Local(2021, 3, 6, 11, 0), true},
           {"minute", Local(2021, 3, 6, 10, 59, 0), Local(2021, 3, 6, 10, 59, 59), false},
           {"MINUTE", Local(2021, 3, 6, 10, 59, 59), Local(2021, 3, 6, 11, 0, 0), true},
       }) {
    SetMtime(path_, c.modified);
    Log::get().SetRollingTime(c.period);
    std::int64_t now = c.now;
    Log::get().SetNowForTest([now] { return now; });
    EXPECT_EQ(Log::get().CompareDateTimeForRollingLog(path_), !c.due) << c.period << " " << c.now;
  }

  // A file whose status cannot be read never rolls.
  Log::get().SetRollingTime("day");
  EXPECT_TRUE(Log::get().CompareDateTimeForRollingLog(dir_ / "missing"));

  // A period that is not known is reported and never rolls.
  SetMtime(path_, Local(2020, 1, 1, 0, 0));
  for (const char* period : {"Day", "week"}) {
    Log::get().SetRollingTime(period);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Log::get().CompareDateTimeForRollingLog(path_));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  std::string("Unrecognized log file rolling time [") + period + "]"),
              std::string::npos);
  }
}

// The log is emptied only after its copy was written whole: when the copy's name is taken
// by a directory or a link (never followed), the day's log stays as it was.
TEST_F(LogTest, AFailedCopyLeavesTheLogWhole) {
  std::string copy = dir_ / "morvex_installer_202103050005.log";
  std::string outside = dir_ / "outside";
  WriteText(outside, "not the log's");
  for (bool asDirectory : {true, false}) {
    WriteText(path_, "old line\n");
    SetMtime(path_, Local(2021, 3, 5, 12, 0));
    if (asDirectory) {
      ASSERT_EQ(::mkdir(copy.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(::symlink(outside.c_str(), copy.c_str()), 0);
    }

    RunInstaller(Local(2021, 3, 6, 0, 5));

    std::vector<std::string> lines = Lines(ReadText(path_));
    ASSERT_EQ(lines.size(), 3u) << ReadText(path_);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_TRUE(IsLine(lines[1], "INFO [default] LOG INITIALISED"));
    EXPECT_EQ(ReadText(outside), "not the log's");
    EXPECT_EQ(IsDirectory(copy), asDirectory);
    std::filesystem::remove(copy);
  }
}

// The clean-up deletes the log's own dated copies whose status changed more than 30 days
// ago, and nothing else of the directory, which other programs share.
TEST_F(LogTest, CleanUpDeletesOnlyOldDatedCopies) {
  WriteText(path_, "old line\n");
  const std::vector<std::string> kept = {
      "morvex-service.err",
      "morvex-service.out",
      "pellon_daemon-2021-03-05_10_00_00.log",
      "other_202001010000.log",
      "morvex_installer_2020010100.log",
      "morvex_installer_20200101000a.log",
      "morvex_installer_202001010000.log.gz",
  };
  for (const std::string& name : kept) WriteText(dir_ / name, name);
  ASSERT_EQ(::mkdir((dir_ / "morvex_installer_202001010001.log").c_str(), 0755), 0);
  WriteText(dir_ / "target", "target");
  ASSERT_EQ(
      ::symlink((dir_ / "target").c_str(), (dir_ / "morvex_installer_202001010002.log").c_str()),
      0);
  // Made last: everything else changed status no later than it.
  std::string old = dir_ / "morvex_installer_202001010000.log";
  WriteText(old, "old copy");
  std::int64_t changed = Ctime(old);

  // Exactly 30 days: kept (no roll: the log was written at now).
  SetMtime(path_, changed + 30 * kDay);
  RunInstaller(changed + 30 * kDay, [] { Log::get().CleanLogs(); });
  EXPECT_TRUE(Exists(old));

  // 30 days and a second, at the roll of the set-up line: deleted.
  SetMtime(path_, changed);
  RunInstaller(changed + 30 * kDay + 1);
  EXPECT_FALSE(Exists(old));
  for (const std::string& name : kept) EXPECT_EQ(ReadText(dir_ / name), name);
  EXPECT_TRUE(IsDirectory(dir_ / "morvex_installer_202001010001.log"));
  EXPECT_TRUE(Exists(dir_ / "morvex_installer_202001010002.log"));
  EXPECT_EQ(ReadText(dir_ / "target"), "target");
  EXPECT_TRUE(IsLine(Lines(ReadText(path_)).at(0), "INFO [default] LOG INITIALISED"));
}

// What the level functions write: ready texts unchanged, formatted ones cut at 262,143
// characters, line ends kept; and a FATAL line does not end the process.
TEST_F(LogTest, LinesAsWritten) {
  RunInstaller(std::time(nullptr), [] {
    bool ok = Log::Error("%s\n", "ends with a line end") &&
              Log::Info("%s", std::string(300000, 'x').c_str()) &&
              Log::Info(std::string(300000, 'y')) && Log::Info(std::string("100%s %n as it is")) &&
              Log::Warn("w%d", 1) && Log::Fatal(std::string("f")) && Log::Debug("d") &&
              !Log::get().log(5, "x") && !Log::get().log(-1, std::string("x"));
    if (!ok) std::exit(3);
  });
  std::string text = ReadText(path_);
  EXPECT_NE(text.find(" ERROR [default] ends with a line end\n\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO [default] " + std::string(262143, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(262144, 'x')), std::string::npos);
  EXPECT_NE(text.find(" INFO [default] " + std::string(300000, 'y') + "\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO [default] 100%s %n as it is\n"), std::string::npos);
  EXPECT_NE(text.find(" WARNING [default] w1\n"), std::string::npos);
  EXPECT_NE(text.find(" FATAL [default] f\n"), std::string::npos);
  EXPECT_NE(text.find(" DEBUG [default] "), std::string::npos);
  EXPECT_TRUE(IsLine(Lines(text).back(), "INFO [default] LOG FINALISED"));
}

TEST_F(LogTest, SetUpOnce) {
  EXPECT_FALSE(Log::get().Finalise());  // never set up in this process
  EXPECT_EXIT(
      {
        bool first = Log::get().Initialise(path_, -5);
        bool second = Log::get().Initialise(dir_ / "other.log", 1);
        std::exit(first && !second && Log::get().GetFileName() == path_ &&
                          Log::get().GetPreserveDays() == 0
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(Exists(dir_ / "other.log"));
}

TEST(LogTypes, Names) {
  const std::vector<std::pair<int, std::string>> cases = {
      {Log::kFatal, "FATAL"}, {Log::kError, "ERROR"}, {Log::kWarn, "WARN "}, {Log::kInfo, "INFO "},
      {Log::kDebug, "DEBUG"}, {5, "UNKWN"},           {-1, "UNKWN"}};
  for (const auto& [type, name] : cases) EXPECT_EQ(Log::TypeToString(type), name) << type;
}

[[gnu::noinline]] void CrashBySegv() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

[[gnu::noinline]] void CrashByAbort() { std::abort(); }

[[gnu::noinline]] void CrashByInterrupt() {
  std::raise(SIGINT);
  asm volatile("");  // keeps the call from becoming a jump: this frame stays on the stack
}

// A crash is logged with its reason and a backtrace that names the crashing function, and
// the process then ends by SIGABRT.
TEST_F(LogTest, CrashIsLoggedWithABacktrace) {
  struct Case {
    void (*crash)();
    const char* signal;
    const char* function;
  };
  for (const Case& c : std::vector<Case>{{CrashBySegv, "SIGSEGV", "CrashBySegv"},
                                         {CrashByAbort, "SIGABRT", "CrashByAbort"},
                                         {CrashByInterrupt, "SIGINT", "CrashByInterrupt"}}) {
    std::filesystem::remove(path_);
    EXPECT_EXIT(
        {
          Log::get().Initialise(path_, 30);
          c.crash();
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    std::string text = ReadText(path_);
    std::string reason =
        std::string(" FATAL [default] CRASH HANDLED; Application has crashed due to [") + c.signal +
        "] signal\n";
    EXPECT_NE(text.find(reason), std::string::npos) << text;
    auto backtrace = text.find(" FATAL [default] ======= Backtrace: =========\n    [1] ");
    ASSERT_NE(backtrace, std::string::npos) << text;
    EXPECT_NE(text.find(c.function, backtrace), std::string::npos) << text;
  }
}

// The walk leaves out the first two frames it reaches: in a crash the handler and the
// signal frame, here the two innermost callers.
[[gnu::noinline]] std::string CaptureTwoBelow() {
  StackUnwind stack;
  std::ostringstream text;
  text << stack;
  return text.str();
}
[[gnu::noinline]] std::string SkippedToo() {
  std::string text = CaptureTwoBelow();
  asm volatile("");
  return text;
}
[[gnu::noinline]] std::string FirstRecorded() {
  std::string text = SkippedToo();
  asm volatile("");
  return text;
}

TEST(StackUnwind, RecordsFromTheThirdFrameInItsFormat) {
  std::string text = FirstRecorded();
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_TRUE(
      lines[0].starts_with("    [1] morvex::installer::(anonymous namespace)::FirstRecorded()+0x"))
      << text;
  EXPECT_TRUE(lines[0].ends_with("]")) << text;
  EXPECT_NE(lines[0].find("[0x"), std::string::npos) << text;
  EXPECT_TRUE(lines[1].starts_with("    [2] ")) << text;
  EXPECT_EQ(text.find("SkippedToo"), std::string::npos) << text;
  EXPECT_EQ(text.find("CaptureTwoBelow"), std::string::npos) << text;
  EXPECT_LE(lines.size(), 62u);
}

TEST(StringUtil, Format) {
  EXPECT_EQ(StringUtil::format("%u", 42), "42");
  EXPECT_EQ(StringUtil::format("v%05u.", 7), "v00007.");
  EXPECT_EQ(StringUtil::format("%u", 4294967295u), "4294967295");
  EXPECT_EQ(StringUtil::format("", 1), "");
  // A wide character the C locale cannot encode fails the formatting.
  try {
    StringUtil::format("%lc", 0x100);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error during formatting.");
  }
}

}  // namespace
}  // namespace morvex::installer
