#include "agent/cgroup/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/path.h"
#include "base/text.h"

namespace morvex::cgroup {
namespace {

// The pieces between single separators (n separators give n + 1 pieces).
std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The kernel writes blank, tab, line feed and backslash in mount paths as \ and three octal
// digits.
std::string DecodeOctal(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

struct Mount {
  std::string root;
  std::string point;
};

// The first mountinfo line whose super options hold subsystem.
base::Result<std::optional<Mount>> FindMount(const std::string& subsystem,
                                             const std::string& proc) {
  const std::string table = proc + "/self/mountinfo";
  base::UniqueFd fd(::open(table.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + table));
  base::LineReader lines(fd.Get());
  while (auto line = lines.Next()) {
    auto fields = SplitAt(*line, ' ');
    if (fields.size() < 5) continue;
    for (std::string_view option : SplitAt(fields.back(), ',')) {
      if (option == subsystem) {
        return Mount{DecodeOctal(fields[3]), DecodeOctal(fields[4])};
      }
    }
  }
  if (lines.Err()) return base::Fail(base::Wrapf(*lines.Err(), "read {}", table));
  return std::optional<Mount>();
}

base::Result<void> SetIfNotZero(const std::string& dir, const char* file, int64_t value,
                                const base::Error* notFound) {
  if (value == 0) return {};
  auto written = writeValue(dir, file, std::to_string(value));
  if (!written && notFound != nullptr && written.error().Errno() == ENOENT) {
    return base::Fail(*notFound);
  }
  return written;
}

// Reads dir/file into *field; a missing file leaves it alone.
base::Result<void> ReadIfPresent(const std::string& dir, const char* file, int64_t* field) {
  auto value = readInt64Value(dir, file);
  if (value) {
    *field = *value;
    return {};
  }
  if (value.error().Errno() == ENOENT) return {};
  return base::Fail(value.error());
}

}  // namespace

base::Error NewUnsupportedError(const std::string& subsystem) {
  auto detail = std::make_shared<UnsupportedError>();
  detail->Subsystem = subsystem;
  return base::Error::WithDetail("Unsupported subsystem: " + subsystem, detail);
}

base::Error NewCgroupInitError(const std::string& subsystem, const base::Error& cause) {
  return base::Error::WithDetail(
      "Cannot create " + subsystem + " control group: " + cause.Message(),
      std::make_shared<CgroupInitError>(subsystem, cause), cause);
}

const base::Error& ErrCfsNotEnabled() {
  static const base::Error kErr(
      "Make sure that CONFIG_CFS_BANDWIDTH option is enabled in your kernel");
  return kErr;
}

const base::Error& ErrRtNotEnabled() {
  static const base::Error kErr(
      "Make sure that CONFIG_RT_GROUP_SCHED option is enabled in your kernel");
  return kErr;
}

base::Result<void> writeValue(const std::string& dir, const std::string& file,
                              const std::string& text) {
  const std::string path = dir + "/" + file;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + path));
  if (auto w = base::WriteAll(fd.Get(), text); !w) {
    return base::Fail(base::Error::FromErrno(w.error().Errno(), "write " + path));
  }
  return {};
}

base::Result<int64_t> readInt64Value(const std::string& dir, const std::string& file) {
  const std::string path = dir + "/" + file;
  // Control files are small; a bound keeps a stray large file out.
  auto content = base::ReadRegularFile(path, 4096);
  if (!content) {
    // Control files of the kernel are regular files; the error keeps the open errno.
    return base::Fail(content.error());
  }
  std::string_view text = base::TrimAsciiSpace(*content);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Errorf("parsing \"{}\": value out of range", text));
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return base::Fail(base::Errorf("parsing \"{}\": invalid syntax", text));
  }
  return value;
}

base::Result<void> CpuGroup::Get(Config& config) const {
  auto shares = readInt64Value(path_, "cpu.shares");
  if (!shares) return base::Fail(shares.error());
  config.CpuShares = *shares;
  if (auto r = ReadIfPresent(path_, "cpu.cfs_period_us", &config.CpuPeriod); !r) return r;
  if (auto r = ReadIfPresent(path_, "cpu.cfs_quota_us", &config.CpuQuota); !r) return r;
  if (auto r = ReadIfPresent(path_, "cpu.rt_period_us", &config.CpuRtPeriod); !r) return r;
  return ReadIfPresent(path_, "cpu.rt_runtime_us", &config.CpuRtRuntime);
}

base::Result<void> CpuGroup::Set(const Config& config) const {
  if (auto r = SetIfNotZero(path_, "cpu.shares", config.CpuShares, nullptr); !r) return r;
  if (auto r = SetIfNotZero(path_, "cpu.cfs_period_us", config.CpuPeriod, &ErrCfsNotEnabled());
      !r) {
    return r;
  }
  if (auto r = SetIfNotZero(path_, "cpu.cfs_quota_us", config.CpuQuota, &ErrCfsNotEnabled()); !r) {
    return r;
  }
  if (auto r = SetIfNotZero(path_, "cpu.rt_period_us", config.CpuRtPeriod, &ErrRtNotEnabled());
      !r) {
    return r;
  }
  return SetIfNotZero(path_, "cpu.rt_runtime_us", config.CpuRtRuntime, &ErrRtNotEnabled());
}

base::Result<void> MemoryGroup::Get(Config& config) const {
  auto limit = readInt64Value(path_, "memory.limit_in_bytes");
  if (!limit) return base::Fail(limit.error());
  config.MemoryLimit = *limit;
  return {};
}

base::Result<void> MemoryGroup::Set(const Config& config) const {
  if (config.MemoryLimit == 0) return {};
  if (auto r = writeValue(path_, "memory.limit_in_bytes", std::to_string(config.MemoryLimit)); !r) {
    return r;
  }
  // Twice the limit, wrapping as the kernel's own 64-bit arithmetic would.
  auto twice = static_cast<int64_t>(static_cast<uint64_t>(config.MemoryLimit) * 2U);
  return writeValue(path_, "memory.memsw.limit_in_bytes", std::to_string(twice));
}

base::Result<void> Manager::Set(const Config& config) const {
  for (const auto& [name, group] : cgroups) {
    if (auto r = group->Set(config); !r) return r;
  }
  return {};
}

base::Result<std::map<std::string, int>> GetEnabledSubsystems(const std::string& proc) {
  const std::string table = proc + "/cgroups";
  base::UniqueFd fd(::open(table.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::Error::FromErrno("open " + table));
  base::LineReader lines(fd.Get());
  std::map<std::string, int> enabled;
  bool header = true;
  while (auto line = lines.Next()) {
    if (std::exchange(header, false)) continue;
    // name, hierarchy id, number of groups, enabled flag.
    auto fields = base::SplitAsciiFields(*line);
    if (fields.size() < 4) continue;
    int numbers[3] = {0, 0, 0};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      std::string_view f = fields[i + 1];
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), numbers[i]);
      ok = ec == std::errc() && end == f.data() + f.size();
    }
    if (ok && numbers[2] == 1) enabled[std::string(fields[0])] = numbers[0];
  }
  if (lines.Err()) {
    return base::Fail(
        base::Error("Cannot parsing /proc/cgroups: " + lines.Err()->Message(), *lines.Err()));
  }
  return enabled;
}

base::Result<std::string> GetSubsystemMountpoint(const std::string& subsystem,
                                                 const std::string& proc) {
  auto mount = FindMount(subsystem, proc);
  if (!mount) return base::Fail(mount.error());
  if (!*mount) return base::Fail(base::Error("Mountpoint not found: " + subsystem));
  return (*mount)->point;
}

base::Result<std::string> GetOwnGroupDir(const std::string& subsystem, const std::string& proc) {
  auto mount = FindMount(subsystem, proc);
  if (!mount) return base::Fail(mount.error());
  if (!*mount) return base::Fail(base::Error("Mountpoint not found: " + subsystem));
  const std::string own = proc + "/self/cgroup";
  auto text = base::ReadRegularFile(own, 64 * 1024);
  if (!text) return base::Fail(text.error());
  for (std::string_view line : SplitAt(*text, '\n')) {
    // "<hierarchy id>:<controllers>:<path>"
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    for (std::string_view c : SplitAt(line.substr(first + 1, second - first - 1), ',')) {
      if (c != subsystem) continue;
      std::string_view group = line.substr(second + 1);
      std::string_view root = (*mount)->root == "/" ? std::string_view() : (*mount)->root;
      if (group.substr(0, root.size()) != root ||
          (group.size() > root.size() && group[root.size()] != '/')) {
        return (*mount)->point;  // outside what the mount shows: its root is nearest
      }
      group.remove_prefix(root.size());
      return path::Clean((*mount)->point + "/" + std::string(group));
    }
  }
  return base::Fail(base::Error("no " + subsystem + " group in " + own));
}

base::Result<std::shared_ptr<Cgroup>> NewGroup(const std::string& subPath,
                                               const std::string& subsystem, pid_t pid,
                                               const std::string& proc) {
  auto mount = GetSubsystemMountpoint(subsystem, proc);
  if (!mount) return base::Fail(mount.error());
  const std::string dir = path::Join(*mount, subPath);
  if (auto made = path::MakeSurePath(dir); !made) return base::Fail(made.error());
  if (auto moved = writeValue(dir, "cgroup.procs", std::to_string(pid)); !moved) {
    return base::Fail(moved.error());
  }
  if (subsystem == "memory") return std::shared_ptr<Cgroup>(std::make_shared<MemoryGroup>(dir));
  return std::shared_ptr<Cgroup>(std::make_shared<CpuGroup>(dir));
}

base::Result<Manager> NewManager(pid_t pid, const std::string& subPath,
                                 const std::vector<std::string>& subsystems,
                                 const std::string& proc) {
  auto enabled = GetEnabledSubsystems(proc);
  if (!enabled) return base::Fail(enabled.error());
  for (const std::string& name : subsystems) {
    if (!enabled->contains(name)) return base::Fail(base::Error("Unknown subsystem: " + name));
  }
  Manager manager;
  manager.pid = pid;
  for (const std::string& name : subsystems) {
    if (name != "cpu" && name != "memory") return base::Fail(NewUnsupportedError(name));
    auto group = NewGroup(subPath, name, pid, proc);
    if (!group) return base::Fail(NewCgroupInitError(name, group.error()));
    manager.cgroups[name] = *group;
  }
  return manager;
}

}  // namespace morvex::cgroup
