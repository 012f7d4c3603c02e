#include "common/process/processcollection/processcollection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace morvex::processcollection {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

#ifdef SYS_setresuid32
constexpr long kSetResUid = SYS_setresuid32;  // i386: the plain call takes 16-bit ids
#else
constexpr long kSetResUid = SYS_setresuid;
#endif

class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/processtree_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    proc_ = tmpl;
  }
  void TearDown() override { fs::remove_all(proc_); }
  // One entry of a made-up process table.
  void Entry(pid_t pid, pid_t ppid, const std::string& comm, const std::string& cmdline) {
    fs::create_directories(proc_ / std::to_string(pid));
    std::ofstream(proc_ / std::to_string(pid) / "stat")
        << pid << " (" << comm << ") S " << ppid << " 1 1 0 -1\n";
    std::ofstream(proc_ / std::to_string(pid) / "cmdline") << cmdline;
  }
  base::Process Sleeper(std::optional<base::Credentials> as = std::nullopt) {
    base::SpawnOptions o;
    o.credentials = as;
    o.path = "/bin/sleep";
    o.argv = {"sleep", "300"};
    auto p = base::Spawn(o);
    EXPECT_TRUE(p);
    return *p;
  }
  fs::path proc_;
};

TEST_F(ProcessTreeTest, ProbeReadsParentsAndNames) {
  Entry(10, 1, "init", std::string("/sbin/init\0splash\0", 18));
  Entry(11, 10, "we (i)rd) name", "");
  Entry(12, 10, "c", "c");
  fs::create_directories(proc_ / "13");  // ended while it was read
  fs::create_directories(proc_ / "self");
  auto table = ProbeProcesses(proc_.string());
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_THAT(table->children[10], ElementsAre(11, 12));
  EXPECT_EQ(table->names[10], "/sbin/init splash");
  EXPECT_EQ(table->names[11], "we (i)rd) name");
  EXPECT_EQ(table->names.count(13), 0u);

  std::ofstream(proc_ / "12" / "stat") << "garbage";
  auto bad = ProbeProcesses(proc_.string());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("get ppid of pid[12] failed,  "));
  ProcessTree tree("t", (proc_ / "absent").string());
  auto probe = tree.KillAll();
  ASSERT_FALSE(probe);
  EXPECT_THAT(probe.error().Message(),
              HasSubstr("Probe process failed: probe all processes failed, "));
}

TEST_F(ProcessTreeTest, KillsEveryDescendantAndPassesOverVanishedOnes) {
  base::Process main = Sleeper();
  base::Process kid = Sleeper();
  // A descendant that ended since the probe: a pid no process can have.
  Entry(main.Pid(), 1, "sleep", "sleep 300");
  Entry(kid.Pid(), main.Pid(), "sleep", "sleep 300");
  Entry(4194304 + 7, kid.Pid(), "gone", "");
  ProcessTree tree("task", proc_.string());
  EXPECT_EQ(tree.Name(), "task");
  ASSERT_TRUE(tree.AddProcess(main));
  ASSERT_TRUE(tree.KillAll());
  EXPECT_TRUE(WIFSIGNALED(main.Wait()));
  EXPECT_TRUE(WIFSIGNALED(kid.Wait()));
  EXPECT_TRUE(tree.Dispose());

  // Reaped: never signalled again, and its old children are left alone.
  base::Process other = Sleeper();
  Entry(other.Pid(), main.Pid(), "sleep", "sleep 300");
  auto again = tree.KillAll();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Failed to kill main or descendant process " +
                                         std::to_string(main.Pid()) +
                                         "(sleep 300): os: process already finished");
  EXPECT_FALSE(other.TryWait());
}

TEST_F(ProcessTreeTest, DescendantsGoFirstAndARealFailureStopsTheKill) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The main process belongs to nobody, its descendant to root: a killer running as
  // nobody fails on the descendant, and the main process, which it could kill, lives on.
  base::Process main = Sleeper(base::Credentials{65534, 65534, {65534}});
  base::Process rootOwned = Sleeper();
  Entry(main.Pid(), 1, "sleep", "sleep 300");
  Entry(rootOwned.Pid(), main.Pid(), "sleep", "sleep 300");
  ::chmod(proc_.c_str(), 0755);  // readable for nobody
  ProcessTree tree("task", proc_.string());
  ASSERT_TRUE(tree.AddProcess(main));
  base::Result<void> killed;
  std::thread asNobody([&] {
    // This thread alone changes its identity; the saved uid lets it change back.
    ASSERT_EQ(::syscall(kSetResUid, 65534, 65534, 0), 0);
    killed = tree.KillAll();
    ASSERT_EQ(::syscall(kSetResUid, 0, 0, 0), 0);
  });
  asNobody.join();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Message(), "Failed to kill main or descendant process " +
                                          std::to_string(rootOwned.Pid()) +
                                          "(sleep 300): kill: Operation not permitted");
  EXPECT_FALSE(main.TryWait());
  EXPECT_FALSE(rootOwned.TryWait());
  ASSERT_TRUE(tree.KillAll());
  EXPECT_TRUE(WIFSIGNALED(main.Wait()));
  EXPECT_TRUE(WIFSIGNALED(rootOwned.Wait()));
}

TEST_F(ProcessTreeTest, AShellScriptDiesWithTheChildRunningItsFileAlone) {
  using namespace std::string_literals;
  // "sh -c /s/t.sh" that forked for the file: the child names it as an argument; another
  // child, one naming a longer path, and the script's own child are no part of it.
  base::Process shell = Sleeper();
  base::Process script = Sleeper();
  base::Process other = Sleeper();
  base::Process lookalike = Sleeper();
  base::Process scriptsChild = Sleeper();
  Entry(shell.Pid(), 1, "sh", "sh\0-c\0/s/t.sh\0"s);
  Entry(script.Pid(), shell.Pid(), "sh", "/bin/sh\0/s/t.sh\0"s);
  Entry(other.Pid(), shell.Pid(), "tail", "tail\0-f\0/dev/null\0"s);
  Entry(lookalike.Pid(), shell.Pid(), "sh", "/bin/sh\0/s/t.sh.old\0"s);
  Entry(scriptsChild.Pid(), script.Pid(), "sh", "/bin/sh\0/s/t.sh\0"s);

  ShellScript unnamed("task", proc_.string());
  ASSERT_TRUE(unnamed.AddProcess(shell));
  ShellScript named("task", proc_.string());
  named.SetScriptPath("/s/t.sh");
  ASSERT_TRUE(named.AddProcess(shell));
  EXPECT_EQ(named.Name(), "task");

  ASSERT_TRUE(named.KillAll());
  EXPECT_TRUE(WIFSIGNALED(shell.Wait()));
  EXPECT_TRUE(WIFSIGNALED(script.Wait()));
  for (base::Process* alive : {&other, &lookalike, &scriptsChild}) {
    EXPECT_FALSE(alive->TryWait()) << alive->Pid();
  }
  // Reaped: never signalled again, nor its old children.
  auto again = unnamed.KillAll();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "Failed to kill process " + std::to_string(shell.Pid()) +
                                         ": os: process already finished");
  for (base::Process* alive : {&other, &lookalike, &scriptsChild}) {
    EXPECT_FALSE(alive->TryWait()) << alive->Pid();
    ASSERT_TRUE(alive->Signal(SIGKILL));
    alive->Wait();
  }

  // With no readable process table, the shell alone.
  base::Process lone = Sleeper();
  base::Process kid = Sleeper();
  Entry(lone.Pid(), 1, "sh", "sh\0-c\0/s/t.sh\0"s);
  Entry(kid.Pid(), lone.Pid(), "sh", "/bin/sh\0/s/t.sh\0"s);
  ShellScript noTable("task", (proc_ / "absent").string());
  noTable.SetScriptPath("/s/t.sh");
  ASSERT_TRUE(noTable.AddProcess(lone));
  ASSERT_TRUE(noTable.KillAll());
  EXPECT_TRUE(WIFSIGNALED(lone.Wait()));
  EXPECT_FALSE(kid.TryWait());
  ASSERT_TRUE(kid.Signal(SIGKILL));
  kid.Wait();
}

// A real "sh -c <file>" on the real process table: the shell is killed, never left to see
// its script end and exit by itself; the process running the file goes too, and the
// script's own child stays. Several rounds, as the shell's chance to win comes with load.
TEST_F(ProcessTreeTest, ARealShellScriptIsKilledWithItsShell) {
  const std::string file = (proc_ / "t.sh").string();
  const std::string kids = (proc_ / "kids").string();
  std::ofstream(file) << "sleep 300 & echo $! >> " << kids << "; wait\n";
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  auto runningFile = [&](pid_t shell) {
    auto table = ProbeProcesses("/proc");
    if (!table || !table->children.contains(shell)) return pid_t{0};
    for (pid_t child : table->children.at(shell)) {
      std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.find(file) != std::string::npos) return child;
    }
    return pid_t{0};
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    base::SpawnOptions o;
    o.path = "/bin/sh";
    o.argv = {"sh", "-c", file};
    auto shell = base::Spawn(o);
    ASSERT_TRUE(shell);
    ShellScript script("task");
    script.SetScriptPath(file);
    ASSERT_TRUE(script.AddProcess(*shell));
    pid_t runner = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         runner == 0 && std::chrono::steady_clock::now() < until;) {
      runner = runningFile(shell->Pid());
      std::ifstream in(kids);
      if (runner == 0 || std::count(std::istreambuf_iterator<char>(in), {}, '\n') <= round) {
        runner = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_GT(runner, 0) << "the shell forked for the file and the file started its child";
    ASSERT_TRUE(script.KillAll());
    const int status = shell->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Gone, or dead and not yet reaped by its new parent.
    auto ended = [&] {
      std::ifstream in("/proc/" + std::to_string(runner) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      size_t close = stat.rfind(')');
      return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
    };
    bool gone = false;
    for (int i = 0; i < 6000 && !gone; ++i) {
      gone = ended();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the process running the file";
  }
  std::ifstream in(kids);
  int left = 0;
  for (pid_t kid = 0; in >> kid; ++left) EXPECT_EQ(::kill(kid, SIGKILL), 0) << "still running";
  EXPECT_EQ(left, 10);
}

}  // namespace
}  // namespace morvex::processcollection
