// The guard daemon's own control groups (cgroup version 1): a group "pellon" under the cpu
// and the memory controller with one limit each, the daemon's main thread moved into both,
// and a way for a child to go back to the groups the daemon started in.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/utils/shell.h"

namespace morvex::daemon {

// "<the C library's text for err> (os error <err>)".
std::string os_error_text(int err);
// The error's errno as os_error_text, or its message when it carries none.
std::string cause_text(const base::Error& error);
// path in double quotes; '"' and '\' escaped, tab, carriage return and line feed as \t, \r,
// \n, NUL as \0, other control characters as \u{hex} and bytes that are not UTF-8 as \xHH.
std::string quote_path(std::string_view path);
// The whole file as text: a read error as os_error_text, "stream did not contain valid
// UTF-8" when it is not UTF-8.
base::Result<std::string> read_utf8_file(const std::string& path);

// The pieces of text between separators (n separators give n + 1 pieces, empty ones too).
std::vector<std::string_view> split_at(std::string_view text, char sep);

// One line of a mount table (/proc/<pid>/mountinfo), split at runs of white space.
struct MountLine {
  std::string root;                  // field 4: the mounted directory of the file system
  std::string mountPoint;            // field 5, octal escapes left as they are
  std::string fsType;                // the first field after "-"; "" without one
  std::vector<std::string> options;  // the last field split at ","
};
// The lines of a mount table with five fields or more, in file order.
std::vector<MountLine> parse_mount_table(std::string_view text);

// The path of the process's group in the hierarchy whose controllers include controller
// ("" for the unified hierarchy) in a /proc/<pid>/cgroup text.
std::optional<std::string> own_group_path(std::string_view ownGroups, std::string_view controller);
// The directory of the group at path (a path of the hierarchy) below mount; none when the
// mount does not show it.
std::optional<std::string> group_dir(const MountLine& mount, std::string_view path);

// The absolute directory of one group in one controller's hierarchy.
using CgroupDir = std::string;

inline constexpr const char* kMountTable = "/proc/self/mountinfo";
inline constexpr const char* kSelfCgroup = "/proc/self/cgroup";

// The mount point of the first hierarchy in mountTable that has controller among its
// options, joined with "pellon"; "no subsystem <controller>" when none has.
base::Result<CgroupDir> find_cgroup_dir(std::string_view controller,
                                        const std::string& mountTable = kMountTable);

base::Result<void> create_cgroup(const CgroupDir& dir);  // mode 0755
base::Result<void> remove_cgroup(const CgroupDir& dir);
// Writes value in decimal (no line end) to dir/file, truncating it.
base::Result<void> set_cgroup_value(const CgroupDir& dir, const std::string& file, uint32_t value);
// Writes id to dir/"tasks", which moves that thread into the group.
base::Result<void> add_cgroup_task(const CgroupDir& dir, uint32_t id);
base::Result<std::vector<uint32_t>> read_cgroup_tasks(const CgroupDir& dir);

// The daemon's groups. Filled once by init_cgroup and never cleared.
struct CgroupSlots {
  std::mutex cpuMu;
  std::optional<CgroupDir> cpu_cgroup;
  std::mutex memMu;
  std::optional<CgroupDir> mem_cgroup;
  // The "tasks" files of the groups the process was in before init_cgroup (cpu, memory),
  // written once before the slots are filled. Where the mount does not show that group,
  // the mount's root group instead, with a line for the log in restartNotes.
  std::vector<std::string> originalTasks;
  std::vector<std::string> restartNotes;
};
// The process's slots.
CgroupSlots& self_cgroups();

// Where init_cgroup reads the mount table and the process's own groups.
struct CgroupSources {
  std::string mountTable = kMountTable;
  std::string ownGroups = kSelfCgroup;  // "<id>:<controllers>:<path>" lines
};

// Finds both hierarchies, removes leftover groups (failures ignored), creates the groups,
// writes 5000 to the cpu group's "cpu.cfs_quota_us" and 104857600 to the memory group's
// "memory.limit_in_bytes", records the original groups, then fills the slots. Stops at the
// first failure and undoes nothing.
base::Result<void> init_cgroup(CgroupSlots& slots = self_cgroups(),
                               const CgroupSources& sources = {});

// Adds pid to the slot's group unless "tasks" lists it already (a failed read is dropped);
// "cpu cgroup not supported" / "mem cgroup not supported" while the slot is empty.
base::Result<void> check_cpu_cgroup(uint32_t pid, CgroupSlots& slots = self_cgroups());
base::Result<void> check_mem_cgroup(uint32_t pid, CgroupSlots& slots = self_cgroups());

// Receives one error line of the self limits.
using ErrorLog = std::function<void(std::string_view line)>;

// Both checks; each failure goes to logError as "check_cpu_cgroup error: <text>" or
// "check_mem_cgroup error: <text>".
void check_cgroups(uint32_t pid, const ErrorLog& logError, CgroupSlots& slots = self_cgroups());

// A child hook for base's spawner (async-signal-safe) that writes the child's pid into
// each of slots.originalTasks: a child started with it leaves the daemon's groups for those
// the daemon started in. Returns 0 (a group that cannot be entered is left alone).
int leave_daemon_cgroups(void* slots);
// That hook for run_shell.
inline ChildHook leave_daemon_cgroups_hook(CgroupSlots& slots = self_cgroups()) {
  return {&leave_daemon_cgroups, &slots};
}

}  // namespace morvex::daemon
