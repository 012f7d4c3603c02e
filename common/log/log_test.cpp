#include "common/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/wraptask.h"
#include "common/pathutil/pathutil.h"

namespace morvex::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::HasSubstr;

class MemoryWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

class FailingWriter final : public Writer {
 public:
  base::Result<void> Write(std::string_view) override {
    return base::Fail(base::Error("disk gone"));
  }
};

// Sets TZ for one scope.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// 2021-03-04 05:06:07 UTC.
system_clock::time_point FixedTime() { return system_clock::from_time_t(1614834367); }

std::string Line(const std::string& message, Fields fields, Fields common = {{"_pid", 42}},
                 Level level = Level::kInfo) {
  CustomTextFormatter f(std::move(common));
  return f.Format(EntryData{FixedTime(), level, message, std::move(fields)}).value();
}

TEST(FormatterTest, LineFormatCases) {
  ScopedTz tz("UTC");
  const std::string t = "time=\"2021-03-04T05:06:07Z\"";
  struct Case {
    const char* name;
    std::string message;
    Fields fields;
    Fields common;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain",
       "Started successfully",
       {},
       {{"_pid", 42}},
       t + " level=info msg=\"Started successfully\" _pid=42\n"},
      {"bare message", "ok", {}, {{"_pid", 42}}, t + " level=info msg=ok _pid=42\n"},
      {"newline and quote escaped",
       "a\n\"b\"\t\\",
       {},
       {{"_pid", 1}},
       t + " level=info msg=\"a\\n\\\"b\\\"\\t\\\\\" _pid=1\n"},
      {"empty message has no msg", "", {{"k", "v"}}, {{"_pid", 1}}, t + " level=info _pid=1 k=v\n"},
      {"field named msg is prefixed",
       "hello",
       {{"msg", "x"}, {"time", 3}},
       {{"_pid", 1}},
       t + " level=info msg=hello _pid=1 fields.msg=x fields.time=3\n"},
      {"capitalised before _pid, lower-case after",
       "m",
       {{"zeta", 1}, {"Alpha", 2}},
       {{"_pid", 7}, {"SubCmd", "data-encryption"}},
       t + " level=info msg=m Alpha=2 SubCmd=data-encryption _pid=7 zeta=1\n"},
      {"values needing quotes",
       "m",
       {{"a", "x y"}, {"b", ""}, {"c", "p/q@r^s+t-u.v_w"}, {"d", "k=v"}, {"e", "\x01"}},
       {},
       t + " level=info msg=m a=\"x y\" b= c=p/q@r^s+t-u.v_w d=\"k=v\" e=\"\\x01\"\n"},
      {"non-text values",
       "m",
       {{"b", true}, {"e", base::Error("bad thing")}, {"i", -3}, {"n", nullptr}, {"u", 7u}},
       {},
       t + " level=info msg=m b=true e=\"bad thing\" i=-3 n=\"<nil>\" u=7\n"},
      {"printable non-ASCII stays",
       "h\xc3\xa9llo",
       {},
       {},
       t + " level=info msg=\"h\xc3\xa9llo\"\n"},
      {"common field replaces entry field",
       "m",
       {{"_pid", 5}},
       {{"_pid", 9}},
       t + " level=info msg=m _pid=9\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.message, c.fields, c.common), c.want) << c.name;
  }
}

TEST(ShortenTest, LongValuesAreCutWithoutSplittingACharacter) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      {"ab\xc3\xa9z", 3, "ab..."},     // "é" would be split
      {"ab\xe2\x82\xac", 4, "ab..."},  // so would "€"
      {"\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(Shorten(std::string(1 << 20, 'x')), std::string(kMaxLoggedValue, 'x') + "...");
}

TEST(FormatterTest, LocalZoneOffset) {
  {
    ScopedTz tz("Asia/Shanghai");
    EXPECT_THAT(Line("m", {}), HasSubstr("time=\"2021-03-04T13:06:07+08:00\""));
  }
  {
    ScopedTz tz("America/St_Johns");  // -03:30 in March
    EXPECT_THAT(Line("m", {}), HasSubstr("time=\"2021-03-04T01:36:07-03:30\""));
  }
  {
    ScopedTz tz("UTC");
    EXPECT_THAT(Line("m", {}, {}, Level::kWarning),
                testing::StartsWith("time=\"2021-03-04T05:06:07Z\" level=warning "));
  }
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<MemoryWriter>();
    logger_.SetOutput(writer_);
    logger_.SetFormatter(CustomTextFormatter());
  }
  Logger logger_;
  std::shared_ptr<MemoryWriter> writer_;
};

TEST_F(LoggerTest, PrintFormsAndLevels) {
  logger_.Info("count", 1, 2, "x", 3);
  logger_.Infof("{} of {}", 1, "two");
  logger_.Infoln("a", 1, "b");
  logger_.Debug("never");
  logger_.Tracef("never {}", 1);
  logger_.Warn("careful");
  ASSERT_EQ(writer_->lines.size(), 4u);
  EXPECT_THAT(writer_->lines[0], HasSubstr("msg=\"count1 2x3\""));
  EXPECT_THAT(writer_->lines[1], HasSubstr("msg=\"1 of two\""));
  EXPECT_THAT(writer_->lines[2], HasSubstr("msg=\"a 1 b\""));
  EXPECT_THAT(writer_->lines[3], HasSubstr("level=warning msg=careful"));
}

TEST_F(LoggerTest, EntriesCarryFieldsAndAreNotChangedByWriting) {
  Entry base = logger_.WithField("task", "t-1");
  Entry more = base.WithFields({{"attempt", 2}}).WithError(base::Error("boom"));
  more.Errorf("failed {}", "run");
  base.Info("again");
  ASSERT_EQ(writer_->lines.size(), 2u);
  EXPECT_THAT(writer_->lines[0],
              HasSubstr("level=error msg=\"failed run\" attempt=2 error=boom task=t-1\n"));
  EXPECT_THAT(writer_->lines[1], HasSubstr("msg=again task=t-1\n"));
  EXPECT_EQ(base.GetFields().size(), 1u);
  const FieldLogger& asInterface = more;
  asInterface.Info("via interface");
  EXPECT_THAT(writer_->lines[2], HasSubstr("error=boom"));
}

TEST_F(LoggerTest, WriteFailureGoesToTheErrorCallbackAndLoggingGoesOn) {
  std::vector<std::string> errors;
  logger_.SetErrorCallback([&](const base::Error& e) { errors.push_back(e.Message()); });
  logger_.SetOutput(std::make_shared<FailingWriter>());
  logger_.Info("lost");
  logger_.Info("lost too");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to write to log, disk gone\n");
  logger_.SetOutput(writer_);
  logger_.Info("kept");
  EXPECT_EQ(writer_->lines.size(), 1u);
}

TEST_F(LoggerTest, PanicEntryIsWrittenThenRaised) {
  EXPECT_THROW(logger_.Panic("bad"), base::PanicException);
  ASSERT_EQ(writer_->lines.size(), 1u);
  EXPECT_THAT(writer_->lines[0], HasSubstr("level=panic msg=bad"));
}

// A writer that throws is a failed write like any other: the log call returns, and a panic
// entry still raises its own failure.
TEST_F(LoggerTest, ThrowingWriterDoesNotEscapeALogCall) {
  class ThrowingWriter final : public Writer {
   public:
    base::Result<void> Write(std::string_view) override {
      throw std::system_error(EAGAIN, std::generic_category());
    }
  };
  std::vector<std::string> errors;
  logger_.SetErrorCallback([&](const base::Error& e) { errors.push_back(e.Message()); });
  logger_.SetOutput(std::make_shared<ThrowingWriter>());
  EXPECT_NO_THROW(logger_.Info("lost"));
  EXPECT_THROW(logger_.Panic("bad"), base::PanicException);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], testing::StartsWith("Failed to write to log, "));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Today() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

class ProcessLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The same path in the death-test child, which runs SetUp again.
    root_ = fs::path(testing::TempDir()) /
            ("log_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(root_ / "1.0");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ProcessLoggerTest, FatalWritesItsLineThenExitsWithStatusOne) {
  EXPECT_EXIT(
      {
        InitLog("morvex_pellon_main.log", root_.string(), false);
        GetLogger().Fatalf("cannot go on: {}", "lock");
      },
      testing::ExitedWithCode(1), "");
  std::string text = ReadFile(root_ / "log" / ("morvex_pellon_main.log." + Today()));
  EXPECT_THAT(text, HasSubstr("level=fatal msg=\"cannot go on: lock\" _pid="));
  EXPECT_TRUE(fs::is_symlink(root_ / "log" / "morvex_pellon_main.log"));
}

TEST_F(ProcessLoggerTest, FallbackLogBesideTheExecutable) {
  EXPECT_EXIT(
      {
        pathutil::SetExecutablePathForTest((root_ / "1.0" / "morvex-service").string());
        GetLogger().Info("before any set-up");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  fs::path dir = root_ / "1.0" / "log";
  EXPECT_THAT(ReadFile(dir / ("morvex_pellon_test." + Today())),
              HasSubstr("msg=\"before any set-up\""));
  ASSERT_TRUE(fs::is_symlink(dir / "morvex_pellon_test"));
  EXPECT_EQ(fs::read_symlink(dir / "morvex_pellon_test").string(), "morvex_pellon_test." + Today());
}

TEST_F(ProcessLoggerTest, TwoStartsOnOneDayAppendToTheSameFile) {
  for (const char* msg : {"first", "second"}) {
    EXPECT_EXIT(
        {
          InitLog("morvex_pellon_main.log", root_.string(), false);
          GetLogger().Info(msg);
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
  std::string text = ReadFile(root_ / "log" / ("morvex_pellon_main.log." + Today()));
  EXPECT_THAT(text, HasSubstr("msg=first"));
  EXPECT_THAT(text, HasSubstr("msg=second"));
}

TEST_F(ProcessLoggerTest, WithoutTheFallbackNothingReachesStandardError) {
  // A file where the log directory belongs; a directory name the file pattern cannot take.
  std::ofstream(root_ / "log") << "not a directory";
  const std::string badPattern = (root_ / "a%q").string();
  fs::create_directories(badPattern);
  for (const std::string& base : {root_.string(), badPattern}) {
    EXPECT_EXIT(
        {
          InitLog("morvex_pellon_main.log", base, false);
          GetLogger().Info("lost");
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "log")
        << base;
    EXPECT_EXIT(
        {
          SetStandardErrorFallback(false);
          InitLog("morvex_pellon_main.log", base, false);
          GetLogger().Info("lost");
          GetLogger().Error("lost too");
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "^$")
        << base;
  }
}

}  // namespace
}  // namespace morvex::log
