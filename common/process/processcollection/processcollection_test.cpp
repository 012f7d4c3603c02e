#include "common/process/processcollection/processcollection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace morvex::processcollection
