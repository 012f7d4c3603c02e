#include "agent/cgroup/cgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvex::cgroup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCgroupsHeader = "#subsys_name\thierarchy\tnum_cgroups\tenabled\n";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fake /proc: proc/cgroups, proc/self/mountinfo and proc/self/cgroup, with mount points
// as plain directories below mnt/.
class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("cgroup_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc" / "self");
    fs::create_directories(root_ / "mnt");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Proc() const { return (root_ / "proc").string(); }
  std::string Mnt(const std::string& name) const { return (root_ / "mnt" / name).string(); }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / "proc" / rel) << text;
  }
  // A v1 mount line of the fake table: mount point below mnt/ as written (escapes kept).
  std::string V1Line(int id, const std::string& root, const std::string& point,
                     const std::string& options) {
    return std::to_string(id) + " 25 0:" + std::to_string(id) + " " + root + " " + point +
           " rw,nosuid,nodev,noexec,relatime shared:9 - cgroup cgroup rw," + options + "\n";
  }
  static std::string V2Line(const std::string& point) {
    return "30 25 0:26 / " + point +
           " rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
           "rw,nsdelegate,memory_recursiveprot\n";
  }
  void Cgroups(const std::string& rows) { Write("cgroups", kCgroupsHeader + rows); }

  fs::path root_;
};

TEST_F(CgroupTest, EnabledSubsystemsSkipTheHeaderDisabledAndUnreadableLines) {
  Cgroups(
      "cpuset\t3\t1\t1\ncpu\t4\t12\t1\ncpuacct\t4\t12\t1\nmemory\t0\t80\t0\nbroken line\n"
      "blkio\tx\t1\t1\n");
  auto enabled = GetEnabledSubsystems(Proc());
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_EQ(*enabled, (std::map<std::string, int>{{"cpu", 4}, {"cpuacct", 4}, {"cpuset", 3}}));

  // A line longer than 64 KiB stops the read with the parse error.
  Cgroups("cpu\t4\t12\t1\n" + std::string(70000, 'x') + "\n");
  enabled = GetEnabledSubsystems(Proc());
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Message().rfind("Cannot parsing /proc/cgroups: ", 0), 0u);
  fs::remove(root_ / "proc" / "cgroups");
  EXPECT_FALSE(GetEnabledSubsystems(Proc()));
}

TEST_F(CgroupTest, MountpointsBySuperOptionWithEscapesAndWithoutCgroupTwo) {
  const std::string escaped = Mnt("cpu\\040and\\134acct");
  Write("self/mountinfo",
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" + V2Line(Mnt("unified")) + "short line\n" +
            V1Line(31, "/", escaped, "cpu,cpuacct") + V1Line(32, "/", Mnt("cpu2"), "cpu") +
            V1Line(33, "/", Mnt("memory"), "memory"));
  struct Case {
    std::string subsystem;
    std::string want;  // "" for not found
  } cases[] = {
      {"cpu", Mnt("cpu and\\acct")},  // the first line wins, its escapes decoded
      {"cpuacct", Mnt("cpu and\\acct")},
      {"memory", Mnt("memory")},
      {"pids", ""},
      {"cpuac", ""},  // options are matched whole
  };
  for (const Case& c : cases) {
    auto point = GetSubsystemMountpoint(c.subsystem, Proc());
    if (c.want.empty()) {
      ASSERT_FALSE(point) << c.subsystem;
      EXPECT_EQ(point.error().Message(), "Mountpoint not found: " + c.subsystem);
    } else {
      ASSERT_TRUE(point) << c.subsystem << ": " << point.error().Message();
      EXPECT_EQ(*point, c.want) << c.subsystem;
    }
  }
}

TEST_F(CgroupTest, OwnGroupDirIsThePathBelowTheMountsRoot) {
  Write("self/mountinfo", V1Line(31, "/", Mnt("cpu"), "cpu,cpuacct") +
                              V1Line(32, "/docker/c1", Mnt("memory"), "memory") +
                              V1Line(33, "/docker/c1", Mnt("pids"), "pids"));
  Write("self/cgroup",
        "5:pids:/elsewhere\n4:memory:/docker/c1/sub\n3:cpu,cpuacct:/user.slice\n"
        "0::/\n");
  EXPECT_EQ(GetOwnGroupDir("cpu", Proc()).value(), Mnt("cpu") + "/user.slice");
  EXPECT_EQ(GetOwnGroupDir("cpuacct", Proc()).value(), Mnt("cpu") + "/user.slice");
  EXPECT_EQ(GetOwnGroupDir("memory", Proc()).value(), Mnt("memory") + "/sub");
  EXPECT_EQ(GetOwnGroupDir("pids", Proc()).value(), Mnt("pids"));  // outside: the mount's root
  EXPECT_FALSE(GetOwnGroupDir("blkio", Proc()));
}

TEST_F(CgroupTest, ManagerRefusesDisabledAndReportsMissingMounts) {
  // cpu listed but disabled: nothing is created.
  Cgroups("cpu\t4\t12\t0\nmemory\t5\t1\t1\n");
  Write("self/mountinfo",
        V1Line(31, "/", Mnt("cpu"), "cpu") + V1Line(32, "/", Mnt("mem"), "memory"));
  fs::create_directories(Mnt("cpu"));
  auto m = NewManager(::getpid(), "group", {"memory", "cpu"}, Proc());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "Unknown subsystem: cpu");
  EXPECT_FALSE(fs::exists(Mnt("cpu") + "/group"));
  EXPECT_FALSE(fs::exists(Mnt("mem") + "/group"));

  // Only a unified mount, while /proc/cgroups still lists cpu as enabled.
  Cgroups("cpu\t0\t12\t1\ncpuacct\t0\t1\t1\n");
  Write("self/mountinfo", V2Line(Mnt("unified")));
  m = NewManager(::getpid(), "group", {"cpu"}, Proc());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "Cannot create cpu control group: Mountpoint not found: cpu");
  const auto* init = m.error().As<CgroupInitError>();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->Subsystem, "cpu");
  EXPECT_EQ(init->Err.Message(), "Mountpoint not found: cpu");

  // An enabled controller this library does not know: groups made before it stay.
  Cgroups("cpu\t4\t12\t1\ncpuacct\t4\t12\t1\n");
  Write("self/mountinfo", V1Line(31, "/", Mnt("cpu"), "cpu,cpuacct"));
  m = NewManager(4242, "a/b", {"cpu", "cpuacct"}, Proc());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "Unsupported subsystem: cpuacct");
  ASSERT_NE(m.error().As<UnsupportedError>(), nullptr);
  EXPECT_EQ(m.error().As<UnsupportedError>()->Subsystem, "cpuacct");
  EXPECT_EQ(Slurp(Mnt("cpu") + "/a/b/cgroup.procs"), "4242");
}

TEST_F(CgroupTest, GroupsAreMadeJoinedAndAcceptedWhenTheyExist) {
  Cgroups("cpu\t4\t12\t1\nmemory\t5\t1\t1\n");
  Write("self/mountinfo",
        V1Line(31, "/", Mnt("cpu"), "cpu") + V1Line(32, "/", Mnt("mem"), "memory"));
  for (int round = 0; round < 2; ++round) {
    auto m = NewManager(100 + round, "morvex_pellon_cpu", {"cpu", "memory"}, Proc());
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->pid, 100 + round);
    ASSERT_EQ(m->cgroups.size(), 2u);
    EXPECT_EQ(m->cgroups.at("cpu")->GetPath(), Mnt("cpu") + "/morvex_pellon_cpu");
    EXPECT_EQ(m->cgroups.at("memory")->GetPath(), Mnt("mem") + "/morvex_pellon_cpu");
    EXPECT_NE(dynamic_cast<CpuGroup*>(m->cgroups.at("cpu").get()), nullptr);
    EXPECT_NE(dynamic_cast<MemoryGroup*>(m->cgroups.at("memory").get()), nullptr);
    EXPECT_EQ(Slurp(Mnt("cpu") + "/morvex_pellon_cpu/cgroup.procs"), std::to_string(100 + round));
  }
  struct stat st {};
  ASSERT_EQ(::stat((Mnt("cpu") + "/morvex_pellon_cpu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  // A file where the group should be.
  std::ofstream(Mnt("cpu") + "/file") << "";
  EXPECT_FALSE(NewGroup("file", "cpu", 1, Proc()));
}

TEST_F(CgroupTest, CpuSetWritesOnlyNonZeroFieldsInOrderAndMapsMissingFiles) {
  const std::string dir = Mnt("g");
  fs::create_directories(dir);
  CpuGroup g(dir);
  ASSERT_TRUE(g.Set(Config{.CpuQuota = 15000}));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"cpu.cfs_quota_us"});
  EXPECT_EQ(Slurp(dir + "/cpu.cfs_quota_us"), "15000");
  EXPECT_EQ(fs::status(dir + "/cpu.cfs_quota_us").permissions() & fs::perms::owner_all,
            fs::perms::owner_all);

  Config all{.CpuShares = 512,
             .CpuQuota = -1,
             .CpuPeriod = 50000,
             .CpuRtRuntime = 950,
             .CpuRtPeriod = 1000};
  ASSERT_TRUE(g.Set(all));
  Config read;
  ASSERT_TRUE(g.Get(read));
  EXPECT_EQ(read, all);

  // Reads: missing cfs and rt files leave their fields alone, a missing cpu.shares fails.
  for (const char* f : {"cpu.cfs_period_us", "cpu.rt_runtime_us"}) fs::remove(dir + "/" + f);
  Config kept{.CpuPeriod = 7, .CpuRtRuntime = 8};
  ASSERT_TRUE(g.Get(kept));
  EXPECT_EQ(kept.CpuPeriod, 7);
  EXPECT_EQ(kept.CpuRtRuntime, 8);
  EXPECT_EQ(kept.CpuShares, 512);
  std::ofstream(dir + "/cpu.cfs_quota_us") << "12x\n";
  auto bad = g.Get(kept);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing \"12x\": invalid syntax");
  fs::remove(dir + "/cpu.shares");
  EXPECT_FALSE(g.Get(kept));

  // A kernel without the files: not-found errors become the two kernel-option errors.
  CpuGroup gone(Mnt("missing"));
  auto cfs = gone.Set(Config{.CpuQuota = 15000});
  ASSERT_FALSE(cfs);
  EXPECT_TRUE(cfs.error().Is(ErrCfsNotEnabled()));
  EXPECT_EQ(cfs.error().Message(),
            "Make sure that CONFIG_CFS_BANDWIDTH option is enabled in your kernel");
  auto rt = gone.Set(Config{.CpuRtPeriod = 1000});
  ASSERT_FALSE(rt);
  EXPECT_TRUE(rt.error().Is(ErrRtNotEnabled()));
  auto shares = gone.Set(Config{.CpuShares = 2, .CpuQuota = 1});
  ASSERT_FALSE(shares);
  EXPECT_FALSE(shares.error().Is(ErrCfsNotEnabled()));
  EXPECT_EQ(shares.error().Errno(), ENOENT);
  // Other failures stay as they are.
  fs::create_directories(dir + "/cpu.cfs_period_us");
  auto other = g.Set(Config{.CpuPeriod = 1});
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Is(ErrCfsNotEnabled()));
}

TEST_F(CgroupTest, MemoryLimitWritesTheLimitAndTwiceIt) {
  const std::string dir = Mnt("m");
  fs::create_directories(dir);
  MemoryGroup g(dir);
  ASSERT_TRUE(g.Set(Config{.CpuQuota = 5}));
  EXPECT_TRUE(fs::is_empty(dir));
  ASSERT_TRUE(g.Set(Config{.MemoryLimit = 100 << 20}));
  EXPECT_EQ(Slurp(dir + "/memory.limit_in_bytes"), "104857600");
  EXPECT_EQ(Slurp(dir + "/memory.memsw.limit_in_bytes"), "209715200");
  Config read;
  ASSERT_TRUE(g.Get(read));
  EXPECT_EQ(read.MemoryLimit, 100 << 20);

  // The manager sets every group.
  Manager m{
      1,
      {{"cpu", std::make_shared<CpuGroup>(dir)}, {"memory", std::make_shared<MemoryGroup>(dir)}}};
  ASSERT_TRUE(m.Set(Config{.CpuShares = 3, .MemoryLimit = 4}));
  EXPECT_EQ(Slurp(dir + "/cpu.shares"), "3");
  EXPECT_EQ(Slurp(dir + "/memory.memsw.limit_in_bytes"), "8");
  Manager broken{1, {{"memory", std::make_shared<MemoryGroup>(Mnt("nowhere"))}}};
  EXPECT_FALSE(broken.Set(Config{.MemoryLimit = 4}));
}

}  // namespace
}  // namespace morvex::cgroup
