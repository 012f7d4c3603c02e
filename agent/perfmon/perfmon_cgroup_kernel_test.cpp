// The agent's cpu group on this kernel's version-1 cpu hierarchy, as root, in a child
// process, under a group name of the test's own, removed afterwards. Skipped where the
// hierarchy or the rights are missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/cgroup/cgroup.h"
#include "agent/perfmon/perfmon.h"
#include "common/process/process.h"

namespace morvex::perfmon {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cpu line's path of a /proc/<pid>/cgroup text.
std::string CpuPath(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",cpu,") != std::string::npos) return line.substr(second + 1);
  }
  return "(none)";
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kernel scenario failed: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

TEST(PerfmonKernelCgroupTest, TheAgentJoinsItsGroupAndItsChildrenStayOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto mount = cgroup::GetSubsystemMountpoint("cpu");
  if (!mount) GTEST_SKIP() << "no cgroup v1 cpu hierarchy: " << mount.error().Message();
  auto own = cgroup::GetOwnGroupDir("cpu");
  ASSERT_TRUE(own) << own.error().Message();
  const std::string name = "morvex_pellon_cpu_test_" + std::to_string(::getpid());
  const std::string before = CpuPath(Slurp("/proc/self/cgroup"));
  const std::string relative = fs::path(*own).lexically_relative(*mount).string() == "."
                                   ? ""
                                   : fs::path(*own).lexically_relative(*mount).string();
  // The group is made next to this process's own, so a parent's limits still hold.
  const std::string sub = relative.empty() ? name : relative + "/" + name;
  const std::string group = *mount + "/" + sub;
  const std::string cap =
      fs::temp_directory_path() / ("perfmon_kernel_cap_" + std::to_string(::getpid()));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    internal::Seams seams;
    seams.place.subPath = sub;
    seams.capFile = cap;
    internal::ResetForTest(seams);
    auto joined = InitCgroup(seams.place);
    if (!joined) Die("InitCgroup: " + joined.error().Message());
    const std::string now = CpuPath(Slurp("/proc/self/cgroup"));
    if (now != (before == "/" ? "" : before) + "/" + name) Die("moved to " + now);
    if (Slurp(group + "/cpu.cfs_quota_us") != "15000\n") {
      Die("quota " + Slurp(group + "/cpu.cfs_quota_us"));
    }
    if (Slurp(group + "/cpu.cfs_period_us") != "100000\n") Die("the period was changed");
    if (Slurp(cap) != "15") Die("cap file " + Slurp(cap));
    // An existing group is accepted.
    if (auto again = cgroup::NewManager(::getpid(), sub, {"cpu"}); !again) {
      Die("again: " + again.error().Message());
    }
    // A child started now begins in the group the agent left.
    process::ProcessCmd cmd;
    process::SafeBuffer out;
    auto run = cmd.SyncRun("", "cat", {"/proc/self/cgroup"}, out, {}, {}, 10);
    if (run.err || run.exitCode != 0) Die("cat failed");
    if (CpuPath(out.String()) != before) Die("the child ran in " + CpuPath(out.String()));
    // Back to where it came from, so the group can go.
    std::ofstream(*own + "/cgroup.procs") << ::getpid();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::rmdir(group.c_str());
  ::unlink(cap.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_FALSE(fs::exists(group));
}

}  // namespace
}  // namespace morvex::perfmon
