#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/flagging/test_support.h"

namespace morvex::flagging {
namespace {

class ColdstartTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = "morvex-coldstart-test-" + std::to_string(getpid());
    Reboot();
    SetColdstartFlagNameForTest(name_);
    ResetColdstartForTest();
    capture_ = std::make_shared<CaptureWriter>();
    log::GetLogger().SetOutput(capture_);
  }
  void TearDown() override {
    Reboot();
    SetColdstartFlagNameForTest("");
    ResetColdstartForTest();
  }
  // What a reboot does to the object.
  void Reboot() {
    shm_unlink(("/" + name_).c_str());
    std::filesystem::remove_all(Path());
  }
  std::string Path() const { return "/dev/shm/" + name_; }

  std::string name_;
  std::shared_ptr<CaptureWriter> capture_;
};

TEST_F(ColdstartTest, AcrossRestartsAndReboots) {
  struct Step {
    const char* what;
    bool newProcess;  // forget the remembered answer first
    bool reboot;      // remove the object first
    bool want;
    const char* logged;
  };
  const Step steps[] = {
      {"first start after boot", false, false, true,
       "RAM flag created for the first startup of agent after booting"},
      {"same process again", false, false, true,
       "Re-use IsColdstart result which has been detected before"},
      {"agent restarted", true, false, false, "RAM flag existed due to previous startup of agent"},
      {"restarted process again", false, false, false,
       "Re-use IsColdstart result which has been detected before"},
      {"after a reboot", true, true, true,
       "RAM flag created for the first startup of agent after booting"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.reboot) Reboot();
    if (s.newProcess) ResetColdstartForTest();
    capture_->Clear();
    auto got = IsColdstart();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, s.want);
    EXPECT_EQ(capture_->Count({"level=info", s.logged, "step=coldstartFlagging"}), 1u);
    EXPECT_EQ(capture_->Lines().size(), 1u);
  }
  EXPECT_EQ(capture_->Count({"detectedResult=true"}), 0u);
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ColdstartTest, ReusedAnswerIsLoggedWithTheResult) {
  ASSERT_TRUE(IsColdstart());
  ASSERT_TRUE(IsColdstart());
  EXPECT_EQ(capture_->Count({"Re-use IsColdstart result", "detectedResult=true"}), 1u);
}

TEST_F(ColdstartTest, AnotherProcessOfTheSameBootSeesNoColdStart) {
  pid_t pid = fork();
  if (pid == 0) {
    log::GetLogger().SetOutput(std::make_shared<CaptureWriter>());
    auto r = IsColdstart();
    _exit(r && *r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the first process after boot has the cold start";
  auto got = IsColdstart();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(ColdstartTest, ConcurrentCallersCreateTheObjectOnce) {
  std::vector<std::thread> threads;
  std::vector<int> answers(16, -1);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = IsColdstart();
      answers[i] = r ? (*r ? 1 : 0) : 2;
    });
  }
  for (auto& t : threads) t.join();
  for (int a : answers) EXPECT_EQ(a, 1);
  EXPECT_EQ(capture_->Count({"RAM flag created"}), 1u);
  EXPECT_EQ(capture_->Count({"Re-use IsColdstart result"}), answers.size() - 1);
}

TEST_F(ColdstartTest, FailedLookUpIsNotRemembered) {
  // A directory in the object's place cannot be opened read-write.
  ASSERT_TRUE(std::filesystem::create_directory(Path()));
  auto got = IsColdstart();
  ASSERT_FALSE(got);
  EXPECT_EQ(capture_->Count({"level=error", "Failed to detect RAM flag state", "error="}), 1u);
  std::filesystem::remove(Path());
  auto retried = IsColdstart();
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_TRUE(*retried);
}

TEST_F(ColdstartTest, ObjectPlantedByAnotherUserIsAFailedLookUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the object to another user";
  int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  auto got = IsColdstart();
  ASSERT_FALSE(got) << "a planted object must not suppress the cold start";
  EXPECT_EQ(capture_->Count({"level=error", "Failed to detect RAM flag state"}), 1u);
  Reboot();
  auto retried = IsColdstart();
  ASSERT_TRUE(retried);
  EXPECT_TRUE(*retried) << "nothing was remembered from the failed look-up";
}

}  // namespace
}  // namespace morvex::flagging
