// The self limits on the kernel's version-1 cpu and memory hierarchies, as root, inside
// parent groups made in this process's own groups (named to init_cgroup by a mount table of
// the test's) and removed afterwards. Skipped where the kernel or the rights are missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/executil.h"
#include "base/fd.h"
#include "daemon/utils/cgroup.h"
#include "daemon/utils/cgroup_testing.h"
#include "daemon/utils/perfmon.h"

namespace morvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::Slurp;
using testing::TempTree;

// One hierarchy's view of the test: the parent group P made for it.
struct Hierarchy {
  std::string controller;
  std::string parentPath;  // P as a path of the hierarchy
  std::string parentDir;   // P as a directory
  std::string Dir(const std::string& name) const { return parentDir + "/" + name; }
  std::string Path(const std::string& name) const {
    return (parentPath == "/" ? "" : parentPath) + "/" + name;
  }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kernel scenario failed: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

void Expect(bool ok, const std::string& what) {
  if (!ok) Die(what);
}

bool Lists(const std::string& dir, uint32_t id) {
  auto tasks = read_cgroup_tasks(dir);
  if (!tasks) Die(tasks.error().Message());
  for (uint32_t t : *tasks) {
    if (t == id) return true;
  }
  return false;
}

// The line of a /proc/<pid>/cgroup text for controller.
std::string GroupLine(const std::string& text, const std::string& controller) {
  auto path = own_group_path(text, controller);
  return path ? *path : "(none)";
}

class KernelCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto table = read_utf8_file(kMountTable);
    auto own = read_utf8_file(kSelfCgroup);
    ASSERT_TRUE(table && own);
    auto mounts = parse_mount_table(*table);
    std::string name = "pellon_test_" + std::to_string(::getpid());
    for (const char* controller : {"cpu", "memory"}) {
      const MountLine* found = nullptr;
      for (const MountLine& m : mounts) {
        for (const std::string& o : m.options) {
          if (found == nullptr && m.fsType == "cgroup" && o == controller) found = &m;
        }
      }
      if (found == nullptr) GTEST_SKIP() << "no version-1 " << controller << " hierarchy";
      auto path = own_group_path(*own, controller);
      auto dir = path ? group_dir(*found, *path) : std::nullopt;
      if (!dir) GTEST_SKIP() << "own " << controller << " group not visible";
      Hierarchy h{controller, (*path == "/" ? "" : *path) + "/" + name, *dir + "/" + name};
      if (auto made = create_cgroup(h.parentDir); !made) {
        GTEST_SKIP() << made.error().Message();
      }
      hierarchies_.push_back(h);
    }
    // The mount table init_cgroup reads: each hierarchy mounted at P (as a bind mount shows).
    std::string fixture;
    for (const Hierarchy& h : hierarchies_) {
      fixture += "90 32 0:99 " + h.parentPath + " " + h.parentDir + " rw - cgroup cgroup rw," +
                 h.controller + "\n";
    }
    mountTable_ = tree_.Write("mountinfo", fixture);
  }

  void TearDown() override {
    // Groups go once their last task is reaped; leftovers of an exited child may lag.
    for (const Hierarchy& h : hierarchies_) {
      for (const char* name : {"pellon", "orig", "visible/pellon", "visible", "hidden"}) {
        RemoveSoon(h.Dir(name));
      }
      RemoveSoon(h.parentDir);
    }
  }

  static void RemoveSoon(const std::string& dir) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(dir) && !remove_cgroup(dir) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  const Hierarchy& Cpu() const { return hierarchies_[0]; }
  const Hierarchy& Mem() const { return hierarchies_[1]; }

  TempTree tree_;
  std::vector<Hierarchy> hierarchies_;
  std::string mountTable_;
};

// In a child: moves itself into P/orig, then runs the daemon's start on the kernel's groups.
void Scenario(const Hierarchy& cpu, const Hierarchy& mem, const std::string& mountTable) {
  const auto pid = static_cast<uint32_t>(::getpid());
  for (const Hierarchy* h : {&cpu, &mem}) {
    Expect(add_cgroup_task(h->Dir("orig"), pid).has_value(), "enter orig");
  }
  auto before = read_utf8_file(kSelfCgroup);
  Expect(before && GroupLine(*before, "cpu") == cpu.Path("orig"), "in orig: " + *before);

  CgroupSlots slots;
  auto init = init_cgroup(slots, {mountTable, kSelfCgroup});
  Expect(init.has_value(), init ? "" : init.error().Message());
  Expect(Slurp(cpu.Dir("pellon/cpu.cfs_quota_us")) == "5000\n", "quota");
  Expect(Slurp(mem.Dir("pellon/memory.limit_in_bytes")) == "104857600\n", "memory limit");
  Expect(Slurp(cpu.Dir("pellon/cpu.shares")) == "1024\n", "the leftover group was made anew");
  Expect(
      slots.originalTasks == std::vector<std::string>{cpu.Dir("orig/tasks"), mem.Dir("orig/tasks")},
      "original groups recorded");

  std::vector<std::string> lines;
  check_cgroups(
      pid, [&](std::string_view line) { lines.emplace_back(line); }, slots);
  Expect(lines.empty(), lines.empty() ? "" : lines[0]);
  Expect(Lists(cpu.Dir("pellon"), pid) && Lists(mem.Dir("pellon"), pid), "main thread moved");
  check_cgroups(
      pid, [&](std::string_view line) { lines.emplace_back(line); }, slots);
  Expect(lines.empty(), "a second check finds the id listed");

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> liveTid{0};
  std::thread later([&] {
    liveTid = static_cast<uint32_t>(::syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (liveTid == 0) std::this_thread::sleep_for(1ms);
  Expect(Lists(cpu.Dir("pellon"), liveTid) && Lists(mem.Dir("pellon"), liveTid),
         "a later thread starts inside");
  stop = true;
  later.join();

  Expect(cpu_count(pid) == 1, "5 ms per 100 ms is one CPU");

  auto confined = run_shell("cat /proc/self/cgroup");
  Expect(confined && GroupLine(confined->text, "cpu") == cpu.Path("pellon") &&
             GroupLine(confined->text, "memory") == mem.Path("pellon"),
         "an ordinary child stays inside");
  auto restart =
      run_shell("cat /proc/self/cgroup", kCommandLimit, leave_daemon_cgroups_hook(slots));
  Expect(restart && GroupLine(restart->text, "cpu") == cpu.Path("orig") &&
             GroupLine(restart->text, "memory") == mem.Path("orig"),
         "the restart child is back in the original groups: " + (restart ? restart->text : ""));
  std::fprintf(stderr, "kernel scenario done\n");
  std::fflush(stderr);
  ::_exit(0);
}

TEST_F(KernelCgroups, LimitsTasksLeftoverAndRestartChild) {
  for (const Hierarchy& h : hierarchies_) ASSERT_TRUE(create_cgroup(h.Dir("orig")));
  // An empty leftover with a value of its own.
  ASSERT_TRUE(create_cgroup(Cpu().Dir("pellon")));
  ASSERT_TRUE(set_cgroup_value(Cpu().Dir("pellon"), "cpu.shares", 512));
  EXPECT_EXIT(Scenario(Cpu(), Mem(), mountTable_), ::testing::ExitedWithCode(0),
              "kernel scenario done");
}

TEST_F(KernelCgroups, BusyLeftoverGivesTheCreateError) {
  const std::string busy = Mem().Dir("pellon");
  ASSERT_TRUE(create_cgroup(busy));
  executil::Cmd sleeper = executil::Command("sleep", {"1000"});
  ASSERT_TRUE(sleeper.Start());
  ASSERT_TRUE(add_cgroup_task(busy, static_cast<uint32_t>(sleeper.Pid())));
  CgroupSlots slots;
  auto init = init_cgroup(slots, {mountTable_, kSelfCgroup});
  sleeper.Kill();
  (void)sleeper.Wait();
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().Message(),
            "Cgroup cannot be created due to: File exists (os error 17) "
            "(tried creating " +
                quote_path(busy) + " directory)");
  EXPECT_FALSE(slots.mem_cgroup);
  EXPECT_FALSE(slots.cpu_cgroup);
}

[[noreturn]] void EndScenario(int fd, int code, const std::string& why) {
  (void)base::WriteAll(fd, why);
  ::_exit(code);
}

// In a child with a mount namespace of its own, where each hierarchy is mounted only from
// P/visible while the child sits in P/hidden: the restart child goes to P/visible. Exits 0
// when it does, 77 when the mounts cannot be made, 1 otherwise; the reason on fd. The mounts
// are made at root, an empty directory, and go with the child.
[[noreturn]] void PartialMountScenario(const Hierarchy& cpu, const Hierarchy& mem,
                                       const std::string& root, int fd) {
  auto end = [fd](int code, const std::string& why) { EndScenario(fd, code, why); };
  const auto pid = static_cast<uint32_t>(::getpid());
  for (const Hierarchy* h : {&cpu, &mem}) {
    if (!add_cgroup_task(h->Dir("hidden"), pid)) end(1, "cannot enter " + h->Dir("hidden"));
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    end(77, "no private mount namespace: " + os_error_text(errno));
  }
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    end(77, "no memory file system: " + os_error_text(errno));
  }
  for (const Hierarchy* h : {&cpu, &mem}) {
    const std::string at = root + "/" + h->controller;
    if (::mkdir(at.c_str(), 0755) != 0 ||
        ::mount(h->Dir("visible").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      end(77, "cannot bind-mount a group: " + os_error_text(errno));
    }
  }
  // Every other mount of the two hierarchies goes: only the partial ones stay in sight.
  auto table = read_utf8_file(kMountTable);
  if (!table) end(1, table.error().Message());
  for (const MountLine& m : parse_mount_table(*table)) {
    for (const std::string& o : m.options) {
      if ((o == "cpu" || o == "memory") && !m.mountPoint.starts_with(root) &&
          ::umount2(m.mountPoint.c_str(), MNT_DETACH) != 0) {
        end(77, "cannot unmount " + m.mountPoint + ": " + os_error_text(errno));
      }
    }
  }

  CgroupSlots slots;
  auto init = init_cgroup(slots);
  if (!init) end(1, init.error().Message());
  if (slots.cpu_cgroup != root + "/cpu/pellon" || slots.mem_cgroup != root + "/memory/pellon") {
    end(1, "groups made elsewhere: " + slots.cpu_cgroup.value_or("?"));
  }
  if (slots.originalTasks !=
          std::vector<std::string>{root + "/cpu/tasks", root + "/memory/tasks"} ||
      slots.restartNotes.size() != 2) {
    end(1, "restart groups not recorded");
  }
  std::vector<std::string> lines;
  check_cgroups(
      pid, [&](std::string_view line) { lines.emplace_back(line); }, slots);
  if (!lines.empty()) end(1, lines[0]);

  auto confined = run_shell("cat /proc/self/cgroup");
  if (!confined || GroupLine(confined->text, "cpu") != cpu.Path("visible/pellon") ||
      GroupLine(confined->text, "memory") != mem.Path("visible/pellon")) {
    end(1, "an ordinary child is not confined: " + (confined ? confined->text : ""));
  }
  auto restart =
      run_shell("cat /proc/self/cgroup", kCommandLimit, leave_daemon_cgroups_hook(slots));
  if (!restart || GroupLine(restart->text, "cpu") != cpu.Path("visible") ||
      GroupLine(restart->text, "memory") != mem.Path("visible")) {
    end(1,
        "the restart child is not in the mounted root groups: " + (restart ? restart->text : ""));
  }
  EndScenario(fd, 0, "");
}

TEST_F(KernelCgroups, APartialMountSendsTheRestartChildToTheMountedRootGroup) {
  for (const Hierarchy& h : hierarchies_) {
    ASSERT_TRUE(create_cgroup(h.Dir("visible")));
    ASSERT_TRUE(create_cgroup(h.Dir("hidden")));
  }
  const std::string partial = tree_.Dir("partial");
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    PartialMountScenario(Cpu(), Mem(), partial, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  auto why = base::ReadAll(pipeFds[0], "scenario");
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << why.value_or("");
  EXPECT_EQ(WEXITSTATUS(status), 0) << why.value_or("");
}

}  // namespace
}  // namespace morvex::daemon
