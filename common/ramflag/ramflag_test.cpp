#include "common/ramflag/ramflag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace morvex::ramflag {
namespace {

class RamflagTest : public testing::Test {
 protected:
  void SetUp() override {
    name_ = "morvex-ramflag-test-" + std::to_string(getpid());
    shm_unlink(("/" + name_).c_str());
  }
  void TearDown() override {
    shm_unlink(("/" + name_).c_str());
    std::filesystem::remove_all("/dev/shm/" + name_);
  }
  std::string name_;
};

TEST_F(RamflagTest, CreateThenExistsWithMode0600) {
  auto before = IsExist(name_);
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_FALSE(*before);

  ASSERT_TRUE(Create(name_));
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto after = IsExist(name_);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(*after);

  auto again = Create(name_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);

  ASSERT_EQ(shm_unlink(("/" + name_).c_str()), 0);
  EXPECT_FALSE(IsExist(name_).value());
}

TEST_F(RamflagTest, OtherFailuresAreErrors) {
  // A directory of that name cannot be opened read-write.
  ASSERT_TRUE(std::filesystem::create_directory("/dev/shm/" + name_));
  auto got = IsExist(name_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Errno(), 0);
}

TEST_F(RamflagTest, ObjectOwnedBySomeoneElseIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the object to another user";
  int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, 65534), 0);
  close(fd);
  auto got = IsExist(name_);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("owned by uid 65534"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace morvex::ramflag
