#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/fd.h"

namespace morvex::base {
namespace {

namespace fs = std::filesystem;

// Runs a program with its standard output on a pipe and returns what it printed and its
// wait status.
struct Ran {
  std::string out;
  int status = -1;
};

Ran RunCapture(SpawnOptions o) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  o.stdio[1] = SpawnFd::Of(w.Get());
  auto proc = Spawn(o);
  EXPECT_TRUE(proc) << (proc ? "" : proc.error().Message());
  if (!proc) return {};
  w.Reset();
  Ran ran;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(r.Get(), buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<size_t>(n));
  ran.status = proc->Wait();
  return ran;
}

SpawnOptions Shell(const std::string& script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", script};
  return o;
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spawn_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SpawnTest, ChildStartsWithCleanSignalsAndOnlyItsThreeDescriptors) {
  // What this process has set up must not reach the program.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction oldUsr1 {};
  ::sigaction(SIGUSR1, &ign, &oldUsr1);
  sigset_t usr2, oldMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable by mistake
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 50), 50);

  SpawnOptions o;
  o.path = "/bin/cat";
  o.argv = {"cat", "/proc/self/status"};
  Ran status = RunCapture(o);
  Ran fds = RunCapture(Shell("test -e /proc/$$/fd/50 && echo leaked; test -e /proc/$$/fd/" +
                             std::to_string(leaked) + " && echo leaked; echo checked"));

  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::close(50);
  ::close(leaked);

  EXPECT_NE(status.out.find("SigBlk:\t0000000000000000"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("SigIgn:\t0000000000000000"), std::string::npos) << status.out;
  EXPECT_EQ(fds.out, "checked\n");
  EXPECT_TRUE(WIFEXITED(fds.status) && WEXITSTATUS(fds.status) == 0);
}

TEST_F(SpawnTest, FailuresBeforeAndInExecAreReported) {
  struct Case {
    std::string path;
    std::string dir;
    std::string want;
  };
  fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "echo hi\n";
  fs::permissions(plain, fs::perms::owner_read);
  for (const Case& c : {
           Case{"/nonexistent/prog", "", "fork/exec /nonexistent/prog: No such file or directory"},
           Case{plain.string(), "", "fork/exec " + plain.string() + ": Permission denied"},
           Case{"/bin/true", "/nonexistent/dir",
                "chdir /nonexistent/dir: No such file or directory"},
       }) {
    SpawnOptions o;
    o.path = c.path;
    o.dir = c.dir;
    auto proc = Spawn(o);
    ASSERT_FALSE(proc) << c.path;
    EXPECT_EQ(proc.error().Message(), c.want);
  }

  SpawnOptions hooked;
  hooked.path = "/bin/true";
  hooked.childHook = [](void*) { return EPERM; };
  auto proc = Spawn(hooked);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Errno(), EPERM);
  EXPECT_EQ(proc.error().Message(), "child hook /bin/true: Operation not permitted");
}

TEST_F(SpawnTest, EnvironmentDirectoryGroupSessionHookAndShellFallback) {
  SpawnOptions o = Shell("echo \"$A|$(pwd)|$(cut -d' ' -f5,6 /proc/$$/stat)|$$\"");
  o.env = std::vector<std::string>{"A=b"};
  o.dir = dir_.string();
  o.processGroup = true;
  Ran grouped = RunCapture(o);
  auto fields = grouped.out;
  auto last = fields.rfind('|');
  std::string pid = fields.substr(last + 1, fields.size() - last - 2);
  std::string parentSid = std::to_string(::getsid(0));
  EXPECT_EQ(fields.substr(0, last + 1), "b|" + dir_.string() + "|" + pid + " " + parentSid + "|");

  o.processGroup = false;
  o.session = true;
  Ran session = RunCapture(o);
  last = session.out.rfind('|');
  pid = session.out.substr(last + 1, session.out.size() - last - 2);
  EXPECT_NE(session.out.find("|" + pid + " " + pid + "|"), std::string::npos) << session.out;

  // The hook runs in the child, before exec.
  fs::path marker = dir_ / "hooked";
  std::string markerPath = marker.string();
  SpawnOptions hooked;
  hooked.path = "/bin/true";
  hooked.childHookArg = markerPath.data();
  hooked.childHook = [](void* arg) {
    int fd = ::open(static_cast<const char*>(arg), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  };
  auto proc = Spawn(hooked);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->Wait(), 0);
  EXPECT_TRUE(fs::exists(marker));

  // The process-wide hook runs in every child, before the per-call one; a failure fails
  // the start like the per-call hook's.
  fs::path first = dir_ / "process-hooked";
  static std::string firstPath;
  firstPath = first.string();
  SetProcessChildHook(
      [](void* arg) {
        int fd = ::open(static_cast<const char*>(arg), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
      },
      firstPath.data());
  SpawnOptions after;
  after.path = "/bin/true";
  after.childHookArg = firstPath.data();
  after.childHook = [](void* arg) {
    return ::access(static_cast<const char*>(arg), F_OK) == 0 ? 0 : ENOENT;
  };
  proc = Spawn(after);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->Wait(), 0);
  SetProcessChildHook([](void*) { return EACCES; }, nullptr);
  proc = Spawn(after);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().Errno(), EACCES);
  SetProcessChildHook(nullptr, nullptr);
  proc = Spawn(after);
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->Wait(), 0);

  // A script without "#!" runs through the shell when asked to.
  fs::path script = dir_ / "script";
  std::ofstream(script) << "echo \"script $1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  SpawnOptions bare;
  bare.path = script.string();
  bare.argv = {"script", "arg"};
  EXPECT_FALSE(Spawn(bare));
  bare.shellOnNoExec = true;
  EXPECT_EQ(RunCapture(bare).out, "script arg\n");
}

TEST_F(SpawnTest, SessionGetsItsControllingTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  SpawnOptions o = Shell("test -t 0 && ps -o tty= -p $$ >/dev/null && echo tty $(tty)");
  o.session = true;
  o.controllingTerminal = slave;
  for (auto& fd : o.stdio) fd = SpawnFd::Of(slave);
  auto proc = Spawn(o);
  ASSERT_TRUE(proc) << proc.error().Message();
  s.Reset();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(proc->Wait(), 0);
  EXPECT_EQ(out.rfind("tty /dev/pts/", 0), 0u) << out;
}

TEST_F(SpawnTest, CredentialsAreExactlyTheGivenOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "echo $(id -u) $(id -g) $(id -G); pwd"};
  o.credentials = Credentials{65534, 65534, {65534, 4242}};
  o.dir = "/";
  EXPECT_EQ(RunCapture(o).out, "65534 65534 65534 4242\n/\n");
}

TEST_F(SpawnTest, ReapedChildIsNeverSignalled) {
  SpawnOptions o = Shell("exec sleep 300");
  auto proc = Spawn(o);
  ASSERT_TRUE(proc);
  std::thread waiter([&] {
    int st = proc->Wait();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  });
  ASSERT_TRUE(proc->Signal(SIGKILL));
  waiter.join();
  ASSERT_TRUE(proc->TryWait().has_value());
  auto again = proc->Signal(SIGKILL);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrProcessDone()));

  // The last handle kills and reaps a child nobody waited for.
  pid_t pid;
  {
    auto orphan = Spawn(Shell("exec sleep 300"));
    ASSERT_TRUE(orphan);
    pid = orphan->Pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace morvex::base
