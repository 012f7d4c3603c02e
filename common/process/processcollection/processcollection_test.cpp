#include "common/process/processcollection/processcollection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace morvex::processcollection {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
  base::Process Sleeper() {
    base::SpawnOptions o;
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

}  // namespace
}  // namespace morvex::processcollection
