#include "pluginmanager/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/filelock/filelock.h"
#include "common/pathutil/pathutil.h"

namespace morvex::pluginmanager {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A temporary installation: the program in D, so the lock directory is P/cache/plugin-manager.
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pluginlocks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "D");
    pathutil::SetExecutablePathForTest((root_ / "D" / "vyq-plugin-manager").string());
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    pathutil::SetExecutablePathForTest("");
    fs::remove_all(root_);
  }
  fs::path LockDir() const { return root_ / "cache" / "plugin-manager"; }
  // Another open file description of a lock file, as another process would have.
  base::UniqueFd OpenAgain(const std::string& name) const {
    return base::UniqueFd(::open((LockDir() / name).c_str(), O_RDONLY | O_CLOEXEC));
  }

  fs::path root_;
  mode_t oldMask_ = 0;
};

TEST_F(LocksTest, LockFilesAreReadOnlyCloseOnExecAndStay) {
  auto dir = getPluginManagerCachePath();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, LockDir().string());
  EXPECT_TRUE(fs::is_directory(LockDir()));
  {
    auto plugin = openPluginLockFile("vyq-test");
    ASSERT_TRUE(plugin) << plugin.error().Message();
    auto version = openPluginVersionLockFile("vyq-test", "1.2.3");
    ASSERT_TRUE(version) << version.error().Message();
    for (int fd : {plugin->Get(), version->Get()}) {
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  for (const char* name : {"vyq-test.lock", "vyq-test.v1.2.3.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((LockDir() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
  // Opening again reuses the files.
  EXPECT_TRUE(openPluginLockFile("vyq-test"));
  EXPECT_EQ(std::distance(fs::directory_iterator(LockDir()), fs::directory_iterator()), 2);
}

TEST_F(LocksTest, NamesThatAreNotOnePathComponentTouchNothing) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    auto plugin = openPluginLockFile(bad);
    EXPECT_FALSE(plugin) << bad;
    auto asName = openPluginVersionLockFile(bad, "1.0");
    EXPECT_FALSE(asName) << bad;
    auto asVersion = openPluginVersionLockFile("ok", bad);
    EXPECT_FALSE(asVersion) << bad;
    auto locked = LockPluginShared(bad);
    ASSERT_FALSE(locked) << bad;
    ASSERT_NE(locked.error().As<LockError>(), nullptr);
    EXPECT_EQ(locked.error().As<LockError>()->Kind(), LockErrorKind::kOpenPluginLockFile);
  }
  EXPECT_FALSE(fs::exists(root_ / "cache" / "plugin-manager"));
}

TEST_F(LocksTest, LockFileBehindALinkIsNotFollowed) {
  ASSERT_TRUE(getPluginManagerCachePath());
  fs::create_symlink(root_ / "target", LockDir() / "linked.lock");
  auto locked = LockPluginExclusive("linked");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Errno(), ELOOP);
  EXPECT_FALSE(fs::exists(root_ / "target"));
}

TEST_F(LocksTest, ErrorsNameTheirKindAndKeepTheirCause) {
  const base::Error cause = base::Error::FromErrno(EACCES, "open x");
  struct Case {
    base::Error err;
    LockErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {OpenPluginLockFileError(cause), LockErrorKind::kOpenPluginLockFile,
       "Failed to open or create plugin-wise lock file: "},
      {AcquirePluginExclusiveLockError(cause), LockErrorKind::kAcquirePluginExclusiveLock,
       "Failed to acquire plugin-wise exclusive lock: "},
      {OpenPluginVersionLockFileError(cause), LockErrorKind::kOpenPluginVersionLockFile,
       "Failed to open or create plugin-version-wise lock file: "},
      {AcquirePluginVersionSharedLockError(cause), LockErrorKind::kAcquirePluginVersionSharedLock,
       "Failed to acquire plugin-version-wise shared lock: "},
      {AcquirePluginVersionExclusiveLockError(cause),
       LockErrorKind::kAcquirePluginVersionExclusiveLock,
       "Failed to acquire plugin-version-wise exclusive lock: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text + cause.Message());
    ASSERT_NE(c.err.As<LockError>(), nullptr) << c.text;
    EXPECT_EQ(c.err.As<LockError>()->Kind(), c.kind);
    ASSERT_NE(c.err.Cause(), nullptr);
    EXPECT_EQ(*c.err.Cause(), cause);
    EXPECT_EQ(c.err.Errno(), EACCES);
  }
}

TEST_F(LocksTest, PluginLockIsSharedByRunsAndExclusiveForRemoval) {
  auto run1 = LockPluginShared("p");
  ASSERT_TRUE(run1) << run1.error().Message();
  auto run2 = LockPluginShared("p");
  ASSERT_TRUE(run2) << run2.error().Message();
  auto removal = LockPluginExclusive("p");
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().Errno(), EWOULDBLOCK);
  EXPECT_EQ(removal.error().As<LockError>()->Kind(), LockErrorKind::kAcquirePluginExclusiveLock);
  EXPECT_TRUE(LockPluginExclusive("other"));  // per name
  run1->Reset();
  run2->Reset();
  auto now = LockPluginExclusive("p");
  ASSERT_TRUE(now);
  auto run = LockPluginShared("p");
  ASSERT_FALSE(run);
  // A refused shared lock is reported with the exclusive lock's text.
  EXPECT_EQ(run.error().As<LockError>()->Kind(), LockErrorKind::kAcquirePluginExclusiveLock);
}

TEST_F(LocksTest, InstallGuardRunsExactlyOneStepAndReleasesTheLock) {
  struct Outcome {
    int exclusive = 0;
    int shared = 0;
  };
  auto run = [](const InstallLockGuard& guard, Outcome& o) {
    return guard.Do([&] { ++o.exclusive; }, [&] { ++o.shared; });
  };
  const InstallLockGuard guard{"p", "2.0", milliseconds(-1)};

  // Free: the exclusive step; afterwards the lock is free again.
  Outcome free;
  ASSERT_TRUE(run(guard, free));
  EXPECT_EQ(free.exclusive, 1);
  EXPECT_EQ(free.shared, 0);
  base::UniqueFd other = OpenAgain("p.v2.0.lock");
  ASSERT_TRUE(other);
  ASSERT_TRUE(filelock::TryLock(other));

  // Held exclusively (an install elsewhere), one busy try: the shared wait gives up.
  Outcome busy;
  auto failed = run(guard, busy);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().As<LockError>()->Kind(), LockErrorKind::kAcquirePluginVersionSharedLock);
  ASSERT_NE(failed.error().Cause(), nullptr);
  EXPECT_TRUE(failed.error().Cause()->Is(filelock::ErrTimeout()));
  EXPECT_EQ(failed.error().Message(),
            "Failed to acquire plugin-version-wise shared lock: i/o timeout");
  EXPECT_EQ(busy.exclusive + busy.shared, 0);

  // Held shared (a waiter elsewhere): the exclusive try fails, the shared step runs.
  ASSERT_TRUE(filelock::Unlock(other));
  ASSERT_TRUE(filelock::TryRLock(other));
  Outcome waited;
  ASSERT_TRUE(run(guard, waited));
  EXPECT_EQ(waited.shared, 1);
  EXPECT_EQ(waited.exclusive, 0);
  // Other versions have locks of their own.
  Outcome otherVersion;
  ASSERT_TRUE(run(InstallLockGuard{"p", "3.0", milliseconds(-1)}, otherVersion));
  EXPECT_EQ(otherVersion.exclusive, 1);
}

TEST_F(LocksTest, InstallGuardWithoutLimitWaitsForTheInstaller) {
  ASSERT_TRUE(openPluginVersionLockFile("p", "1"));
  base::UniqueFd installer = OpenAgain("p.v1.lock");
  ASSERT_TRUE(filelock::TryLock(installer));
  std::atomic<bool> ran{false};
  base::Result<void> got = base::Fail(base::Error("not run"));
  std::thread waiter([&] {
    got = InstallLockGuard{"p", "1", milliseconds(0)}.Do([] {}, [&] { ran = true; });
  });
  std::this_thread::sleep_for(filelock::kPollInterval * 4);
  EXPECT_FALSE(ran);
  installer.Reset();  // the installer ends
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(ran);
}

TEST_F(LocksTest, UnusableLockDirectoryIsAnOpenError) {
  fs::create_directories(root_ / "cache");
  std::ofstream(LockDir()) << "a file in its place";
  auto plugin = LockPluginShared("p");
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().As<LockError>()->Kind(), LockErrorKind::kOpenPluginLockFile);
  EXPECT_EQ(plugin.error().Errno(), ENOTDIR);
  auto guard = InstallLockGuard{"p", "1", milliseconds(0)}.Do([] {}, [] {});
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().As<LockError>()->Kind(), LockErrorKind::kOpenPluginVersionLockFile);
}

}  // namespace
}  // namespace morvex::pluginmanager
