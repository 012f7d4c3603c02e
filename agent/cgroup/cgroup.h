// Package cgroup: puts a process into cgroup version 1 control groups of the "cpu" and
// "memory" controllers and writes their limits through the kernel's control files. It
// finds the enabled controllers in <proc>/cgroups and their mounts in
// <proc>/self/mountinfo; it never mounts anything and never removes a group. Failures are
// returned, never logged, and nothing done before one is undone. Depends on base and
// common/util/jsonutil only. (The guard daemon keeps its own, simpler helpers.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/util/jsonutil/jsonutil.h"

namespace morvex::cgroup {

inline constexpr const char* kProcRoot = "/proc";

// Limits to apply; 0 leaves the matching control file alone.
struct Config {
  int64_t CpuShares = 0;     // cpu.shares
  int64_t CpuQuota = 0;      // cpu.cfs_quota_us, microseconds per period
  int64_t CpuPeriod = 0;     // cpu.cfs_period_us, microseconds
  int64_t CpuRtRuntime = 0;  // cpu.rt_runtime_us
  int64_t CpuRtPeriod = 0;   // cpu.rt_period_us
  int64_t MemoryLimit = 0;   // memory.limit_in_bytes; memory.memsw.limit_in_bytes gets twice it

  static auto JsonFields() {
    return std::make_tuple(jsonutil::Field("cpu_shares", &Config::CpuShares),
                           jsonutil::Field("cpu_quota", &Config::CpuQuota),
                           jsonutil::Field("cpu_period", &Config::CpuPeriod),
                           jsonutil::Field("cpu_rt_runtime", &Config::CpuRtRuntime),
                           jsonutil::Field("cpu_rt_period", &Config::CpuRtPeriod),
                           jsonutil::Field("memory_quota", &Config::MemoryLimit));
  }
  bool operator==(const Config&) const = default;
};

// "Unsupported subsystem: <Subsystem>".
struct UnsupportedError : base::ErrorDetail {
  std::string Subsystem;
};
// "Cannot create <Subsystem> control group: <Err>"; the error's cause is Err.
struct CgroupInitError : base::ErrorDetail {
  std::string Subsystem;
  base::Error Err;
  CgroupInitError(std::string subsystem, base::Error err)
      : Subsystem(std::move(subsystem)), Err(std::move(err)) {}
};
base::Error NewUnsupportedError(const std::string& subsystem);
base::Error NewCgroupInitError(const std::string& subsystem, const base::Error& cause);

// "Make sure that CONFIG_CFS_BANDWIDTH option is enabled in your kernel".
const base::Error& ErrCfsNotEnabled();
// "Make sure that CONFIG_RT_GROUP_SCHED option is enabled in your kernel".
const base::Error& ErrRtNotEnabled();

// One controller's group, by its directory.
class Cgroup {
 public:
  virtual ~Cgroup() = default;
  // Reads the group's current values into config.
  virtual base::Result<void> Get(Config& config) const = 0;
  virtual const std::string& GetPath() const = 0;
  virtual base::Result<void> Set(const Config& config) const = 0;
};

class CpuGroup final : public Cgroup {
 public:
  explicit CpuGroup(std::string path) : path_(std::move(path)) {}
  // cpu.shares (every failure returned), then the four others; a missing one of those
  // leaves its field alone.
  base::Result<void> Get(Config& config) const override;
  const std::string& GetPath() const override { return path_; }
  // cpu.shares, cpu.cfs_period_us, cpu.cfs_quota_us, cpu.rt_period_us, cpu.rt_runtime_us,
  // each only when its field is not 0; stops at the first failure. A missing cfs file is
  // ErrCfsNotEnabled, a missing rt file ErrRtNotEnabled.
  base::Result<void> Set(const Config& config) const override;

 private:
  std::string path_;
};

class MemoryGroup final : public Cgroup {
 public:
  explicit MemoryGroup(std::string path) : path_(std::move(path)) {}
  base::Result<void> Get(Config& config) const override;
  const std::string& GetPath() const override { return path_; }
  base::Result<void> Set(const Config& config) const override;

 private:
  std::string path_;
};

struct Manager {
  pid_t pid = 0;
  std::map<std::string, std::shared_ptr<Cgroup>> cgroups;
  // Set of every group; the first error.
  base::Result<void> Set(const Config& config) const;
};

// Controller name to hierarchy id for every controller whose enabled flag is 1.
base::Result<std::map<std::string, int>> GetEnabledSubsystems(const std::string& proc = kProcRoot);

// The mount point of the first hierarchy whose super options hold the controller
// ("Mountpoint not found: <name>" when none does). Octal escapes such as \040 are decoded.
base::Result<std::string> GetSubsystemMountpoint(const std::string& subsystem,
                                                 const std::string& proc = kProcRoot);

// The directory of the group this process is in now under the controller's hierarchy: its
// path in <proc>/self/cgroup below the mount point, the mount's own root taken off (the
// mount's root directory when the group lies outside what the mount shows).
base::Result<std::string> GetOwnGroupDir(const std::string& subsystem,
                                         const std::string& proc = kProcRoot);

// Creates <mount point>/subPath (and its parents, 0755; an existing one is fine) and moves
// pid into it through cgroup.procs.
base::Result<std::shared_ptr<Cgroup>> NewGroup(const std::string& subPath,
                                               const std::string& subsystem, pid_t pid,
                                               const std::string& proc = kProcRoot);

// Every name must be enabled ("Unknown subsystem: <name>", nothing created); then a group
// for each in order: "cpu" and "memory" through NewGroup (its failure a CgroupInitError),
// any other an UnsupportedError (earlier groups stay).
base::Result<Manager> NewManager(pid_t pid, const std::string& subPath,
                                 const std::vector<std::string>& subsystems,
                                 const std::string& proc = kProcRoot);

// Writes text to dir/file, creating it (0700) when missing, truncating it otherwise.
base::Result<void> writeValue(const std::string& dir, const std::string& file,
                              const std::string& text);
// The file's content, white space trimmed, as a decimal 64-bit number.
base::Result<int64_t> readInt64Value(const std::string& dir, const std::string& file);

}  // namespace morvex::cgroup
