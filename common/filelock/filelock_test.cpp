#include "common/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace morvex::filelock
