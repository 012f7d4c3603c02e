#include "agent/checkagentpanic/checkagentpanic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"

namespace morvex::checkagentpanic {
namespace {

namespace fs = std::filesystem;

class CaptureWriter : public log::Writer {
 public:
  base::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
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

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CheckAgentPanicTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = fs::path(testing::TempDir()) /
            ("checkagentpanic_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_ / "1.0" / "log");
    pathutil::SetExecutablePathForTest((root_ / "1.0" / "morvex-service").string());
    capture_ = std::make_shared<CaptureWriter>();
    log::GetLogger().SetOutput(capture_);
    internal::ResetForTest();
    // Stand-ins for the descriptors 1 and 2, so the test's own streams stay as they are.
    outFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    errFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    internal::SetStdFdsForTest(outFd_, errFd_);
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    internal::SetStdFdsForTest(-1, -1);
    util::SetIsSystemdLinuxFunc(nullptr);
    ::close(outFd_);
    ::close(errFd_);
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }

  fs::path LogDir() const { return root_ / "1.0" / "log"; }

  fs::path root_;
  std::shared_ptr<CaptureWriter> capture_;
  int outFd_ = -1;
  int errFd_ = -1;
  mode_t oldMask_ = 0;
};

TEST_F(CheckAgentPanicTest, SearchKeepsTheCrashTextOnly) {
  const std::string longCrash = [] {
    std::string s = "panic: out of range\n";
    while (s.size() < panicInfoSizeLimit + 5000) s += std::string(99, 'x') + "\n";
    return s;
  }();
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"orderly previous run", "Agent check point\nAgent check point\n", ""},
      {"key word and the non-blank lines after it",
       "starting\nall well\nfatal error: all goroutines are asleep\n  frame one\n\n \t \n"
       "frame two\n",
       "fatal error: all goroutines are asleep\n  frame one\nframe two\n"},
      {"key words are case-sensitive", "Panic: nothing\nFatal too\nmore\n", ""},
      {"every key word starts it", "x\nunexpected signal\ny\n", "unexpected signal\ny\n"},
      {"runtime", "runtime error: index\n", "runtime error: index\n"},
      {"last line without line end", "panic: boom\nlast", "panic: boom\nlast"},
      {"a line longer than 64 KiB ends the search",
       "panic: a\n" + std::string(70000, 'y') + "\nafter\n", "panic: a\n"},
      {"cut at the size limit", longCrash, longCrash.substr(0, panicInfoSizeLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = root_ / "old.err";
    WriteAll(file, c.content);
    std::string got = searchPanicInfoFromFile(file.string());
    EXPECT_EQ(got.size(), c.want.size());
    // Compared without printing: some texts are long.
    EXPECT_TRUE(got == c.want) << "got the first bytes: " << got.substr(0, 200);
  }
}

TEST_F(CheckAgentPanicTest, SearchStopsAfterTheLineThatPassedTheTimeLimit) {
  fs::path file = root_ / "old.err";
  WriteAll(file, "panic: first\nsecond\nthird\n");
  EXPECT_EQ(searchPanicInfoFromFile(file.string(), std::chrono::seconds(0)), "panic: first\n");
  WriteAll(file, "ordinary\npanic: later\n");
  EXPECT_EQ(searchPanicInfoFromFile(file.string(), std::chrono::seconds(0)), "");
}

TEST_F(CheckAgentPanicTest, SearchOfAMissingFileLogsAndFindsNothing) {
  EXPECT_EQ(searchPanicInfoFromFile((root_ / "none.err").string()), "");
  EXPECT_NE(capture_->Text().find("Open stderr file failed: "), std::string::npos);
}

TEST_F(CheckAgentPanicTest, CrashOfThePreviousRunIsReportedOnceTheStreamsAreRedirected) {
  util::SetIsSystemdLinuxFunc([] { return false; });
  WriteAll(LogDir() / "morvex-service.err",
           "Agent check point\npanic: runtime error: nil map\n\ngoroutine 1 [running]:\n");
  WriteAll(LogDir() / "morvex-service.out", "earlier run\n");
  // A known modification time: 2024-05-06 07:08:09 UTC.
  struct timespec times[2] = {{1714979289, 0}, {1714979289, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (LogDir() / "morvex-service.err").c_str(), times, 0), 0);
  ::setenv("TZ", "UTC", 1);
  ::tzset();

  RedirectStdouterr();
  EXPECT_EQ(ReadAll(LogDir() / "morvex-service.err"), "") << "emptied after the search";
  ASSERT_EQ(::write(outFd_, "printed\n", 8), 8);
  ASSERT_EQ(::write(errFd_, "complained\n", 11), 11);
  EXPECT_EQ(ReadAll(LogDir() / "morvex-service.out"), "earlier run\nprinted\n");
  EXPECT_NE(capture_->Text().find("Redirect stdout to file: " +
                                  (LogDir() / "morvex-service.out").string()),
            std::string::npos);
  EXPECT_NE(capture_->Text().find("Redirect stderr to file: " +
                                  (LogDir() / "morvex-service.err").string()),
            std::string::npos);

  std::vector<std::vector<std::string>> reports;
  CheckAgentPanic([&](const std::vector<std::string>& kw) { reports.push_back(kw); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (std::vector<std::string>{"panicTime", "2024-05-06 07:08:09", "panicInfo",
                                      "panic: runtime error: nil map\ngoroutine 1 [running]:\n"}));
  EXPECT_EQ(ReadAll(LogDir() / "morvex-service.err"), "complained\nAgent check point\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(CheckAgentPanicTest, FirstStartCreatesTheFilesWithoutReport) {
  util::SetIsSystemdLinuxFunc([] { return false; });
  RedirectStdouterr();
  EXPECT_NE(capture_->Text().find("Open stderr file failed: "), std::string::npos);
  for (const char* name : {"morvex-service.err", "morvex-service.out"}) {
    struct stat st {};
    ASSERT_EQ(::stat((LogDir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(st.st_size, 0) << name;
  }
  int reports = 0;
  CheckAgentPanic([&](const std::vector<std::string>&) { ++reports; });
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(ReadAll(LogDir() / "morvex-service.err"), "Agent check point\n");
}

TEST_F(CheckAgentPanicTest, UnderSystemdNothingIsTouched) {
  util::SetIsSystemdLinuxFunc([] { return true; });
  WriteAll(LogDir() / "morvex-service.err", "panic: old\n");
  RedirectStdouterr();
  EXPECT_EQ(ReadAll(LogDir() / "morvex-service.err"), "panic: old\n");
  EXPECT_FALSE(fs::exists(LogDir() / "morvex-service.out"));
  int reports = 0;
  CheckAgentPanic([&](const std::vector<std::string>&) { ++reports; });
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(ReadAll(LogDir() / "morvex-service.err"), "panic: old\n")
      << "the check point goes to the unchanged standard error";
}

}  // namespace
}  // namespace morvex::checkagentpanic
