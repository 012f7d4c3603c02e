#include "service/single/single.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace morvex::single {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class SingleTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::path(testing::TempDir()) /
           ("single_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "vartmp");
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmpdir_ = old;
    hadTmpdir_ = old != nullptr;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    SetPidFileForTest(PidPath());
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    SetPidFileForTest("");
    SetLockfile("");
    if (hadTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  std::string LockPath() const { return (dir_ / "tmp" / "MorvexPellonClientSingleLock.lock"); }
  std::string PidPath() const { return (dir_ / "vartmp" / "morvex-service.pid"); }

  // Forks a process that takes the lock and holds it until Release (or until killed).
  struct Holder {
    pid_t pid = -1;
    int release = -1;
  };
  Holder StartHolder() {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      Single s("MorvexPellonClientSingleLock");
      char ok = s.CheckLock() ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    return {pid, release[1]};
  }
  static void Reap(const Holder& h) {
    int st = 0;
    ::waitpid(h.pid, &st, 0);
    ::close(h.release);
  }

  fs::path dir_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
  mode_t oldMask_ = 0;
};

TEST_F(SingleTest, FilenameFollowsTmpdirAndTheSetting) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string lockfile;
    std::string want;
  };
  const Case cases[] = {
      {"/some/dir", "", "/some/dir/MorvexPellonClientSingleLock.lock"},
      {"/some/dir/", "", "/some/dir/MorvexPellonClientSingleLock.lock"},
      {"", "", "/tmp/MorvexPellonClientSingleLock.lock"},
      {nullptr, "", "/tmp/MorvexPellonClientSingleLock.lock"},
      {"/some/dir", "/elsewhere/x.lock", "/elsewhere/x.lock"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir != nullptr) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    SetLockfile(c.lockfile);
    EXPECT_EQ(Single("MorvexPellonClientSingleLock").Filename(), c.want)
        << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.lockfile;
  }
}

TEST_F(SingleTest, FirstInstanceLocksAndWritesItsPid) {
  Single s("MorvexPellonClientSingleLock");
  ASSERT_TRUE(s.CheckLock());
  EXPECT_TRUE(fs::is_regular_file(LockPath()));
  EXPECT_EQ(fs::file_size(LockPath()), 0u);
  EXPECT_EQ(ModeOf(LockPath()) & 07777, 0600u);
  EXPECT_EQ(ReadAll(PidPath()), std::to_string(::getpid()));
  EXPECT_EQ(ModeOf(PidPath()) & 07777, 0644u);
}

TEST_F(SingleTest, SecondInstanceIsRefusedUntilTheHolderEnds) {
  // The holder is a second process; this process plays the second agent.
  Holder h = StartHolder();
  EXPECT_EQ(ReadAll(PidPath()), std::to_string(h.pid));

  Single s("MorvexPellonClientSingleLock");
  auto r = s.CheckLock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAlreadyRunning()));
  EXPECT_EQ(r.error().Message(), "the program is already running");
  EXPECT_EQ(ReadAll(PidPath()), std::to_string(h.pid)) << "written only after a lock";

  // Killed without a chance to clean up: the kernel drops the lock.
  ::kill(h.pid, SIGKILL);
  Reap(h);
  ASSERT_TRUE(s.CheckLock());
  EXPECT_EQ(ReadAll(PidPath()), std::to_string(::getpid()));
}

TEST_F(SingleTest, TheLockStaysWithTheProcessWhateverBecomesOfItsObjects) {
  {
    Single first("MorvexPellonClientSingleLock");
    ASSERT_TRUE(first.CheckLock());
    ASSERT_TRUE(first.CheckLock()) << "a second CheckLock in the same process";
    Single second("MorvexPellonClientSingleLock");
    ASSERT_TRUE(second.CheckLock()) << "another object in the same process";
  }
  // Both objects are gone; another process must still be refused.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = Single("MorvexPellonClientSingleLock").CheckLock();
    ::_exit(!r && r.error().Is(ErrAlreadyRunning()) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(SingleTest, LockFileThatCannotBeOpenedIsAnotherError) {
  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  auto r = Single("MorvexPellonClientSingleLock").CheckLock();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrAlreadyRunning()));
  EXPECT_FALSE(fs::exists(PidPath())) << "no pid file without a lock";
}

TEST_F(SingleTest, NeitherFileIsWrittenThroughWhatStandsAtItsPath) {
  const std::string victim = (dir_ / "victim").string();
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
  };
  const Case cases[] = {
      {"link to a file", [&](const std::string& p) { fs::create_symlink(victim, p); }},
      {"dangling link",
       [&](const std::string& p) { fs::create_symlink((dir_ / "nowhere").string(), p); }},
      {"hard link to a file", [&](const std::string& p) { fs::create_hard_link(victim, p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"empty directory", [](const std::string& p) { fs::create_directory(p); }},
      {"own file with wider mode",
       [](const std::string& p) {
         std::ofstream(p) << "12345";
         fs::permissions(p, fs::perms(0666));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "tmp");
    fs::remove_all(dir_ / "vartmp");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "vartmp");
    std::ofstream(victim, std::ios::trunc) << "keep";
    fs::permissions(victim, fs::perms(0640));
    // A different name per case, so the process's open lock table does not serve it.
    Single s("Case" + std::to_string(&c - cases));
    std::string lock = s.Filename();
    c.plant(lock);
    c.plant(PidPath());
    ASSERT_TRUE(s.CheckLock());
    EXPECT_EQ(ReadAll(victim), "keep");
    EXPECT_EQ(ModeOf(victim) & 07777, 0640u) << "not chmod-ed through a second name";
    EXPECT_TRUE(S_ISREG(ModeOf(lock)));
    EXPECT_EQ(ModeOf(lock) & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(ModeOf(PidPath())));
    EXPECT_EQ(ModeOf(PidPath()) & 07777, 0644u);
    EXPECT_EQ(ReadAll(PidPath()), std::to_string(::getpid()));
  }
}

TEST_F(SingleTest, ARunningAgentsLockFileWithASecondNameIsNotTakenFromIt) {
  // Anyone may give the running agent's lock file another name; a second agent must still
  // see it as taken, not replace it as a shared file.
  Holder h = StartHolder();
  const std::string other = (dir_ / "other-name").string();
  fs::create_hard_link(LockPath(), other);
  struct stat before {};
  ASSERT_EQ(::stat(LockPath().c_str(), &before), 0);

  auto r = Single("MorvexPellonClientSingleLock").CheckLock();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAlreadyRunning()));
  struct stat after {};
  ASSERT_EQ(::stat(LockPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running agent's lock file stays at its path";
  EXPECT_EQ(ReadAll(PidPath()), std::to_string(h.pid));

  // Once that agent is gone, the shared file is replaced, not used.
  ::kill(h.pid, SIGKILL);
  Reap(h);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(Single("MorvexPellonClientSingleLock").CheckLock() ? 0 : 1);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_EQ(::stat(LockPath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
}

TEST_F(SingleTest, FilesOfAnotherUserAreReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  // A sticky, world-writable directory like /tmp and /var/tmp.
  fs::permissions(dir_ / "tmp", fs::perms(01777));
  fs::permissions(dir_ / "vartmp", fs::perms(01777));
  Single s("Foreign");
  for (const std::string& p : {s.Filename(), PidPath()}) {
    std::ofstream(p) << "";
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ::chmod(p.c_str(), 0666);
  }
  ASSERT_TRUE(s.CheckLock());
  for (const std::string& p : {s.Filename(), PidPath()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  EXPECT_EQ(ReadAll(PidPath()), std::to_string(::getpid()));
}

}  // namespace
}  // namespace morvex::single
