#include "common/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fd.h"

namespace morvex::filelock {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filelock_test_XXXXXX";
    base::UniqueFd fd(mkstemp(tmpl));
    ASSERT_TRUE(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  base::UniqueFd Open() { return base::UniqueFd(open(path_.c_str(), O_RDWR | O_CLOEXEC)); }
  std::string path_;
};

TEST_F(FileLockTest, SharedLockOfAnotherOpenFileBlocksOnlyExclusive) {
  base::UniqueFd holder = Open();
  base::UniqueFd other = Open();
  ASSERT_TRUE(TryRLock(holder));

  auto exclusive = TryLock(other);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().Errno(), EWOULDBLOCK);
  EXPECT_TRUE(TryRLock(other.Get()));  // a plain descriptor is a File too

  ASSERT_TRUE(Unlock(holder));
  ASSERT_TRUE(Unlock(other));
  EXPECT_TRUE(TryLock(other));
}

TEST_F(FileLockTest, ExclusiveLockEndsWhenItsFileIsClosed) {
  base::UniqueFd other = Open();
  {
    base::UniqueFd holder = Open();
    ASSERT_TRUE(TryLock(holder));
    auto shared = TryRLock(other);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().Errno(), EWOULDBLOCK);
  }
  EXPECT_TRUE(TryRLock(other));
}

TEST(FileLockErrorsTest, BadDescriptorGivesTheSystemError) {
  auto r = TryLock(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EBADF);
}

TEST_F(FileLockTest, WaitingLockGivesUpWithItsOwnTimeoutError) {
  using std::chrono::milliseconds;
  base::UniqueFd holder = Open();
  base::UniqueFd other = Open();
  ASSERT_TRUE(TryLock(holder));
  for (milliseconds timeout :
       {milliseconds::min(), milliseconds(-1), milliseconds(30), milliseconds(120)}) {
    for (bool exclusive : {true, false}) {
      auto r = LockWithTimeout(other, exclusive, timeout);
      ASSERT_FALSE(r) << timeout.count();
      EXPECT_TRUE(r.error().Is(ErrTimeout()));
      EXPECT_EQ(r.error().Message(), "i/o timeout");
      EXPECT_EQ(r.error().Errno(), 0);
    }
  }
  // A free lock is taken at once, even with a negative timeout; shared ones share.
  ASSERT_TRUE(Unlock(holder));
  ASSERT_TRUE(TryRLock(holder));
  EXPECT_TRUE(LockWithTimeout(other, false, milliseconds(-1)));
}

TEST_F(FileLockTest, ZeroOrHugeTimeoutWaitsUntilTheHolderLetsGo) {
  using std::chrono::milliseconds;
  // Zero is no limit; so, in effect, is a time-out too long for the clock's nanoseconds.
  for (milliseconds timeout :
       {milliseconds(0), milliseconds::max(), milliseconds(std::chrono::hours(24 * 365 * 1000))}) {
    base::UniqueFd holder = Open();
    base::UniqueFd other = Open();
    ASSERT_TRUE(TryRLock(holder));
    std::atomic<bool> done{false};
    base::Result<void> got = base::Fail(base::Error("not run"));
    std::thread waiter([&] {
      got = LockWithTimeout(other, true, timeout);
      done = true;
    });
    // Still waiting after several polls.
    std::this_thread::sleep_for(kPollInterval * 4);
    EXPECT_FALSE(done) << timeout.count();
    ASSERT_TRUE(Unlock(holder));
    waiter.join();
    EXPECT_TRUE(got) << timeout.count() << ": " << got.error().Message();
    auto shared = TryRLock(holder);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().Errno(), EWOULDBLOCK);
  }
}

TEST(FileLockErrorsTest, WaitingLockReturnsOtherSystemErrorsAtOnce) {
  auto r = LockWithTimeout(-1, true, std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), EBADF);
}

}  // namespace
}  // namespace morvex::filelock
