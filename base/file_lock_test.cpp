#include "base/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace morvex::base {
namespace {

TEST(FileLockTest, ExclusiveLockExcludesAnotherProcess) {
  std::string dir = testing::TempDir() + "flock_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/x.lock";
  auto held = FileLockGuard::TryAcquire(path);
  ASSERT_TRUE(held) << held.error().Message();

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto again = FileLockGuard::TryAcquire(path);
    char verdict = again ? 'L' : (again.error().Errno() == EWOULDBLOCK ? 'B' : 'E');
    (void)!write(pipefd[1], &verdict, 1);
    _exit(0);
  }
  char verdict = 0;
  ASSERT_EQ(read(pipefd[0], &verdict, 1), 1);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(verdict, 'B');

  // Released with the guard: now another open file can take it.
  { auto moved = std::move(*held); }
  EXPECT_TRUE(FileLockGuard::TryAcquire(path));
  close(pipefd[0]);
  close(pipefd[1]);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvex::base
