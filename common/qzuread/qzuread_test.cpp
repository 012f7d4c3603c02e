#include "common/qzuread/qzuread.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fd.h"
#include "base/file_lock.h"
#include "common/pathutil/pathutil.h"

namespace morvex::qzuread {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class MemoryWriter final : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

constexpr int64_t kStampMs = 1700000000123;  // its Unix second is 1700000000
constexpr int64_t kStampSecond = 1700000000;

// D/config of a temporary install tree holds the header files; the clock is the test's.
class QzuReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qzuread-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    config_ = root_ / "1.0.0.1" / "config";
    fs::create_directories(config_);
    pathutil::SetExecutablePathForTest((root_ / "1.0.0.1" / "morvex-service").string());
    logger_.SetOutput(writer_);
    ResetForTest();
    SetClockForTest([this] { return now_.load(); });
    SetRetryWaitForTest([this] { ++waits_; });
    apiserver::SetGetQzuHeadersFunc({});
  }
  void TearDown() override {
    ResetForTest();
    SetClockForTest({});
    SetRetryWaitForTest({});
    apiserver::SetGetQzuHeadersFunc({});
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(config_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  void WriteAll(const std::string& session) {
    Write("x-vyq-timestamp", std::to_string(kStampMs) + ",60");
    Write("x-vyq-session-id", session);
    Write("x-vyq-secret-code", "secret-code-value");
    Write("x-vyq-instance-id", "i-0001");
    Write("x-vyq-serial-number", "SN 42\n");
    Write("x-vyq-mac-address", "00:16:3e:00:00:01");
  }

  fs::path root_;
  fs::path config_;
  std::atomic<int64_t> now_{kStampSecond};
  std::atomic<int> waits_{0};
  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  log::Logger logger_;
};

TEST_F(QzuReadTest, RegionCheckTurnsTheHookOnForQzuRegionsOnly) {
  struct Case {
    std::string regionId;
    bool want;
  };
  std::vector<Case> cases = {
      {"cn-north-1-qzu", true},  {"-qzu", true}, {"qzu", false}, {"cn-qzu-north", false},
      {"cn-north-1-QZU", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regionId);
    apiserver::SetGetQzuHeadersFunc({});
    auto check = CheckQzuRegionByRegionID(logger_, c.regionId, ".unused.suffix");
    EXPECT_EQ(check.regionId, c.regionId);
    EXPECT_EQ(check.isQzu, c.want);
    EXPECT_EQ(static_cast<bool>(apiserver::LoadGetQzuHeadersFunc()), c.want);
  }
  EXPECT_THAT(writer_->Text(),
              HasSubstr("This is a qzu instance because regionId[cn-north-1-qzu] ends with "));
}

TEST_F(QzuReadTest, HeadersAreReadUnchangedAndKeptUntilTheirValidityEnds) {
  WriteAll("session-1\n");
  CheckQzuRegionByRegionID(logger_, "cn-north-1-qzu", "");
  auto hook = apiserver::LoadGetQzuHeadersFunc();
  ASSERT_TRUE(hook);
  auto got = hook(logger_);
  ASSERT_FALSE(got.err) << got.err->Message();
  requester::HttpHeaders want{{"x-vyq-timestamp", std::to_string(kStampMs)},
                              {"x-vyq-session-id", "session-1\n"},
                              {"x-vyq-secret-code", "secret-code-value"},
                              {"x-vyq-instance-id", "i-0001"},
                              {"x-vyq-serial-number", "SN 42\n"},
                              {"x-vyq-mac-address", "00:16:3e:00:00:01"}};
  EXPECT_EQ(got.headers, want);

  // Current up to and including the second stamp/1000 + interval.
  Write("x-vyq-session-id", "session-2");
  now_ = kStampSecond + 60;
  EXPECT_EQ(getQzuHeadersFromFile(logger_).headers.at("x-vyq-session-id"), "session-1\n");
  now_ = kStampSecond + 61;
  EXPECT_EQ(getQzuHeadersFromFile(logger_).headers.at("x-vyq-session-id"), "session-2");
  EXPECT_EQ(waits_, 0);
  EXPECT_THAT(writer_->Text(), Not(HasSubstr("secret-code-value")));
}

TEST_F(QzuReadTest, ABadTimestampFileKeepsThePreviousHeaders) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"three parts", "1,2,3", "file format not 'timestamp,nextInterval': content[1,2,3]"},
      {"one part", "1700000000123",
       "file format not 'timestamp,nextInterval': content[1700000000123]"},
      {"a line end", "1700000000123,60\n", "parsing \"60\\n\": invalid syntax"},
      {"not a number", "abc,60", "parsing \"abc\": invalid syntax"},
      {"out of range", "99999999999999999999,60",
       "parsing \"99999999999999999999\": value out of range"},
      {"just out of range", "9223372036854775808,60",
       "parsing \"9223372036854775808\": value out of range"},
      {"the smallest value", "-9223372036854775808,x", "parsing \"x\": invalid syntax"},
  };

  // Before any good read there are no headers at all.
  Write("x-vyq-timestamp", "1,2,3");
  auto none = getQzuHeadersFromFile(logger_);
  ASSERT_TRUE(none.err);
  EXPECT_TRUE(none.headers.empty());

  WriteAll("session-1");
  ASSERT_FALSE(getQzuHeadersFromFile(logger_).err);
  now_ = kStampSecond + 61;  // due for a refresh from now on
  Write("x-vyq-session-id", "session-2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("x-vyq-timestamp", c.content);
    auto got = getQzuHeadersFromFile(logger_);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->Message(), c.wantError);
    EXPECT_EQ(got.headers.at("x-vyq-session-id"), "session-1");
    EXPECT_EQ(got.headers.at("x-vyq-timestamp"), std::to_string(kStampMs));
  }
  EXPECT_THAT(writer_->Text(), HasSubstr("level=error msg=\"update qzu token and timestamp from "
                                         "file failed: file format not"));
}

TEST_F(QzuReadTest, AFileTheAgentIsWritingIsReadOnTheSecondAttempt) {
  WriteAll("session-1");
  // The agent holds its exclusive lock on the session-id file; it is done by the time the
  // reader tries again.
  base::UniqueFd writer(::open((config_ / "x-vyq-session-id").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(base::TryLockExclusive(writer.Get()));
  SetRetryWaitForTest([&] {
    ++waits_;
    (void)base::Unlock(writer.Get());
  });
  auto got = getQzuHeadersFromFile(logger_);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.headers.at("x-vyq-session-id"), "session-1");
  EXPECT_EQ(waits_, 1);
}

TEST_F(QzuReadTest, AHeaderFileThatStaysUnreadableIsSentEmpty) {
  WriteAll("session-1");
  base::UniqueFd writer(::open((config_ / "x-vyq-secret-code").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(base::TryLockExclusive(writer.Get()));
  fs::remove(config_ / "x-vyq-mac-address");
  auto got = getQzuHeadersFromFile(logger_);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.headers.at("x-vyq-secret-code"), "");
  EXPECT_EQ(got.headers.at("x-vyq-mac-address"), "");
  EXPECT_EQ(got.headers.at("x-vyq-session-id"), "session-1");
  EXPECT_EQ(waits_, 2);
  std::string text = writer_->Text();
  EXPECT_THAT(text, HasSubstr("Read qzu valuename[x-vyq-secret-code] value[] from " +
                              (config_ / "x-vyq-secret-code").string() + " err: "));
  EXPECT_THAT(text, HasSubstr("Read qzu valuename[x-vyq-mac-address] value[] from "));
  EXPECT_THAT(text, Not(HasSubstr("secret-code-value")));
}

}  // namespace
}  // namespace morvex::qzuread
