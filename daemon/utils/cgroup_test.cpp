#include "daemon/utils/cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/utils/cgroup_testing.h"

namespace morvex::daemon {
namespace {

using testing::Slurp;
using testing::TempTree;

TEST(QuotePath, Escapes) {
  struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/sys/fs/cgroup/cpu/pellon", "\"/sys/fs/cgroup/cpu/pellon\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b"
       "del\x7f",
       "\"esc\\u{1b}del\\u{7f}\""},
      {"bad\xff\xc3", "\"bad\\xFF\\xC3\""},
      {"\xc3\xa9t\xc3\xa9 \\040", "\"\xc3\xa9t\xc3\xa9 \\\\040\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_path(c.path), c.quoted);
}

TEST(FindCgroupDir, MountTable) {
  struct Case {
    const char* name;
    std::string table;
    const char* controller;
    std::string want;  // "!" + text for an error
  } cases[] = {
      {"cpu mounted with cpuacct",
       "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n",
       "cpu", "/sys/fs/cgroup/cpu,cpuacct/pellon"},
      {"cpuacct is not cpu",
       "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"
       "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       "cpu", "/sys/fs/cgroup/cpu/pellon"},
      {"first match wins",
       "36 32 0:33 / /first rw - cgroup cgroup rw,memory\n"
       "37 32 0:33 / /second rw - cgroup cgroup rw,memory\n",
       "memory", "/first/pellon"},
      {"mount point kept escaped", "36 32 0:33 / /a\\040b rw - cgroup cgroup rw,memory\n", "memory",
       "/a\\040b/pellon"},
      {"short and empty lines skipped",
       "\n   \n1 2 3 memory\n36 32 0:33 / /m rw - cgroup c memory\n", "memory", "/m/pellon"},
      {"runs of white space", "36\t32  0:33 /   /m rw - cgroup cgroup   rw,memory  \n", "memory",
       "/m/pellon"},
      {"only the last field counts", "36 32 0:33 / /m memory - cgroup cgroup rw\n", "memory",
       "!no subsystem memory"},
      {"v2 only", "42 32 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n", "memory",
       "!no subsystem memory"},
      {"invalid UTF-8", "36 32 0:33 / /m rw - cgroup cgroup rw,memory\n\xff\n", "memory",
       "!stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto dir = find_cgroup_dir(c.controller, tree.Write("mountinfo", c.table));
    if (c.want[0] == '!') {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(dir) << dir.error().Message();
      EXPECT_EQ(*dir, c.want);
    }
  }
  TempTree tree;
  auto missing = find_cgroup_dir("cpu", tree.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "No such file or directory (os error 2)");
}

TEST(CgroupFiles, OperationsAndTheirTexts) {
  TempTree tree;
  const std::string dir = tree.Path("cpu/pellon");
  const std::string q = quote_path(dir);

  auto noParent = create_cgroup(dir);
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().Message(),
            "Cgroup cannot be created due to: No such file or directory (os error 2) (tried "
            "creating " +
                q + " directory)");

  tree.Dir("cpu");
  mode_t old = ::umask(077);
  auto made = create_cgroup(dir);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto again = create_cgroup(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "Cgroup cannot be created due to: File exists (os error 17) "
            "(tried creating " +
                q + " directory)");

  const std::string gone = tree.Path("cpu/gone");
  auto missingKey = set_cgroup_value(gone, "cpu.cfs_quota_us", 5000);
  ASSERT_FALSE(missingKey);
  EXPECT_EQ(missingKey.error().Message(),
            "Cgroup value under key " + quote_path(gone + "/cpu.cfs_quota_us") +
                " cannot be set due to: No such file or directory (os error 2)");
  tree.Write("cpu/pellon/cpu.cfs_quota_us", "-1 and more\n");
  ASSERT_TRUE(set_cgroup_value(dir, "cpu.cfs_quota_us", 5000));
  EXPECT_EQ(Slurp(dir + "/cpu.cfs_quota_us"), "5000");
  ASSERT_TRUE(set_cgroup_value(dir, "cpu.cfs_quota_us", 4294967295u));
  EXPECT_EQ(Slurp(dir + "/cpu.cfs_quota_us"), "4294967295");

  auto noTasks = add_cgroup_task(gone, 42);
  ASSERT_FALSE(noTasks);
  EXPECT_EQ(noTasks.error().Message(), "A task cannot be added to cgroup " + quote_path(gone) +
                                           " due to: No such file or directory (os error 2)");
  auto unread = read_cgroup_tasks(dir);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().Message(), "Tasks cannot be read from cgroup " + q +
                                          " due to: No such file or directory (os error 2)");

  tree.Write("cpu/pellon/tasks", "1\n2\n 3\t\n");
  auto tasks = read_cgroup_tasks(dir);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  EXPECT_EQ(*tasks, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_TRUE(add_cgroup_task(dir, 42));
  EXPECT_EQ(Slurp(dir + "/tasks"), "42");

  struct {
    const char* content;
    const char* cause;
  } bad[] = {{"1\nx\n", "invalid digit found in string"},
             {"-1\n", "invalid digit found in string"},
             {"4294967296\n", "number too large to fit in target type"},
             {"1\n\xff\n", "stream did not contain valid UTF-8"}};
  for (const auto& b : bad) {
    tree.Write("cpu/pellon/tasks", b.content);
    auto r = read_cgroup_tasks(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "Tasks cannot be read from cgroup " + q + " due to: " + b.cause);
  }

  tree.Write("cpu/pellon/tasks", "");
  auto busy = remove_cgroup(dir);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "Cgroup cannot be removed due to: Directory not empty (os "
            "error 39) (tried removing " +
                q + " directory)");
  std::filesystem::remove_all(dir);
  tree.Dir("cpu/pellon");
  EXPECT_TRUE(remove_cgroup(dir));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A mount table naming plain directories of the tree: memory at mem/, cpu at cpu/.
std::string FixtureTable(const TempTree& tree, const std::string& memRoot = "/") {
  return "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
         "36 32 0:33 " +
         memRoot + " " + tree.Path("mem") +
         " rw - cgroup cgroup rw,memory\n"
         "33 32 0:30 / " +
         tree.Path("cpu") + " rw - cgroup cgroup rw,cpu,cpuacct\n";
}

TEST(InitCgroup, OrderAndLimitsOnPlainDirectories) {
  TempTree tree;
  tree.Dir("mem");
  tree.Dir("cpu/pellon");
  ::chmod(tree.Path("cpu/pellon").c_str(), 0700);  // an empty leftover: made anew
  CgroupSlots slots;
  CgroupSources sources{tree.Write("mountinfo", FixtureTable(tree, "/outer")),
                        tree.Write("cgroup",
                                   "9:name=systemd:/\n4:memory:/outer/daemon\n"
                                   "1:cpu,cpuacct:/\n0::/\n")};
  auto r = init_cgroup(slots, sources);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Slurp(tree.Path("cpu/pellon/cpu.cfs_quota_us")), "5000");
  EXPECT_EQ(Slurp(tree.Path("mem/pellon/memory.limit_in_bytes")), "104857600");
  struct stat st {};
  ASSERT_EQ(::stat(tree.Path("cpu/pellon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slots.cpu_cgroup, tree.Path("cpu/pellon"));
  EXPECT_EQ(slots.mem_cgroup, tree.Path("mem/pellon"));
  // The groups the process came from, cpu first, each against its mount's root.
  EXPECT_EQ(slots.originalTasks,
            (std::vector<std::string>{tree.Path("cpu/tasks"), tree.Path("mem/daemon/tasks")}));
}

TEST(InitCgroup, AGroupTheMountDoesNotShowSendsRestartsToTheMountRoot) {
  TempTree tree;
  tree.Dir("mem");
  tree.Dir("cpu");
  CgroupSlots slots;
  CgroupSources sources{tree.Write("mountinfo", FixtureTable(tree, "/outer")),
                        tree.Write("cgroup", "4:memory:/elsewhere/daemon\n1:cpu,cpuacct:/\n")};
  auto r = init_cgroup(slots, sources);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(slots.originalTasks,
            (std::vector<std::string>{tree.Path("cpu/tasks"), tree.Path("mem/tasks")}));
  EXPECT_EQ(slots.restartNotes,
            (std::vector<std::string>{
                "the daemon's memory group \"/elsewhere/daemon\" is not under \"/outer\", the "
                "root of the mount " +
                quote_path(tree.Path("mem")) + ": restarted programs go to that root group"}));
}

TEST(InitCgroup, FailuresStopAndUndoNothing) {
  {
    SCOPED_TRACE("no memory hierarchy: nothing is made");
    TempTree tree;
    tree.Dir("cpu");
    CgroupSlots slots;
    auto r = init_cgroup(slots, {tree.Write("mountinfo", "33 32 0:30 / " + tree.Path("cpu") +
                                                             " rw - cgroup cgroup rw,cpu\n"),
                                 tree.Path("cgroup")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no subsystem memory");
    EXPECT_FALSE(std::filesystem::exists(tree.Path("cpu/pellon")));
  }
  {
    SCOPED_TRACE("the cpu group cannot be made: the memory group stays");
    TempTree tree;
    tree.Dir("mem");
    CgroupSlots slots;
    auto r = init_cgroup(slots, {tree.Write("mountinfo", FixtureTable(tree)), tree.Path("x")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Cgroup cannot be created due to: No such file or directory (os error 2) (tried "
              "creating " +
                  quote_path(tree.Path("cpu/pellon")) + " directory)");
    EXPECT_TRUE(std::filesystem::is_directory(tree.Path("mem/pellon")));
    EXPECT_FALSE(slots.cpu_cgroup);
    EXPECT_FALSE(slots.mem_cgroup);
  }
  {
    SCOPED_TRACE("a busy leftover memory group");
    TempTree tree;
    tree.Dir("cpu");
    tree.Write("mem/pellon/tasks", "77\n");
    CgroupSlots slots;
    auto r = init_cgroup(slots, {tree.Write("mountinfo", FixtureTable(tree)), tree.Path("x")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "Cgroup cannot be created due to: File exists (os error 17) "
              "(tried creating " +
                  quote_path(tree.Path("mem/pellon")) + " directory)");
    EXPECT_FALSE(std::filesystem::exists(tree.Path("cpu/pellon")));
  }
}

TEST(CheckCgroups, SlotsAndTasks) {
  std::vector<std::string> lines;
  auto log = [&](std::string_view line) { lines.emplace_back(line); };
  CgroupSlots empty;
  check_cgroups(42, log, empty);
  EXPECT_EQ(lines, (std::vector<std::string>{"check_cpu_cgroup error: cpu cgroup not supported",
                                             "check_mem_cgroup error: mem cgroup not supported"}));

  TempTree tree;
  CgroupSlots slots;
  slots.cpu_cgroup = tree.Dir("cpu/pellon");
  slots.mem_cgroup = tree.Dir("mem/pellon");
  tree.Write("cpu/pellon/tasks", "7\n42\n");        // listed: nothing written
  tree.Write("mem/pellon/tasks", "7\nnot a id\n");  // unreadable: the id is written
  lines.clear();
  check_cgroups(42, log, slots);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(Slurp(tree.Path("cpu/pellon/tasks")), "7\n42\n");
  EXPECT_EQ(Slurp(tree.Path("mem/pellon/tasks")), "42");

  // A cpu failure still lets the memory group be tried.
  std::filesystem::remove_all(tree.Path("cpu/pellon"));
  tree.Write("mem/pellon/tasks", "1\n");
  check_cgroups(42, log, slots);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"check_cpu_cgroup error: A task cannot be added to cgroup " +
                                      quote_path(tree.Path("cpu/pellon")) +
                                      " due to: No such file or directory (os error 2)"}));
  EXPECT_EQ(Slurp(tree.Path("mem/pellon/tasks")), "42");
}

TEST(LeaveDaemonCgroups, ChildWritesItsPidBeforeExec) {
  TempTree tree;
  CgroupSlots slots;
  slots.originalTasks = {tree.Write("cpu/tasks", "old"), tree.Path("missing/tasks"),
                         tree.Write("mem/tasks", "")};
  auto out = run_shell("echo -n $$", kCommandLimit, leave_daemon_cgroups_hook(slots));
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->succeeded);
  EXPECT_EQ(Slurp(tree.Path("cpu/tasks")), out->text);
  EXPECT_EQ(Slurp(tree.Path("mem/tasks")), out->text);
}

}  // namespace
}  // namespace morvex::daemon
