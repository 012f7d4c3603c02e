#include "daemon/utils/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/text.h"
#include "base/utf8.h"

namespace morvex::daemon {

namespace {

constexpr const char* kGroupName = "pellon";
constexpr uint32_t kCpuQuotaUs = 5000;
constexpr uint32_t kMemoryLimitBytes = 104857600;

}  // namespace

std::vector<std::string_view> split_at(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

namespace {

// Opens path for writing (created when missing, as in a plain directory), truncating it, and
// writes text; the system's errno on failure.
int WriteText(const std::string& path, std::string_view text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  auto written = base::WriteAll(fd.Get(), text);
  return written ? 0 : written.error().Errno();
}

base::Result<void> CheckGroup(uint32_t pid, std::mutex& mu, const std::optional<CgroupDir>& slot,
                              const char* unsupported) {
  {
    std::lock_guard lock(mu);
    if (!slot) return base::Fail(base::Error(unsupported));
  }
  std::lock_guard lock(mu);
  if (auto tasks = read_cgroup_tasks(*slot)) {
    for (uint32_t id : *tasks) {
      if (id == pid) return {};
    }
  }
  return add_cgroup_task(*slot, pid);
}

}  // namespace

std::string os_error_text(int err) {
  return base::ErrnoText(err) + " (os error " + std::to_string(err) + ")";
}

std::string cause_text(const base::Error& error) {
  return error.Errno() != 0 ? os_error_text(error.Errno()) : error.Message();
}

std::string quote_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < path.size();) {
    utf8::Decoded d = utf8::DecodeOne(path, i);
    if (d.invalid) {
      auto byte = static_cast<unsigned char>(path[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else if (d.rune == '"' || d.rune == '\\') {
      out += '\\';
      out += static_cast<char>(d.rune);
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == 0) {
      out += "\\0";
    } else if (d.rune < 0x20 || (d.rune >= 0x7f && d.rune < 0xa0)) {
      char digits[8];
      auto end =
          std::to_chars(digits, digits + sizeof digits, static_cast<uint32_t>(d.rune), 16).ptr;
      out += "\\u{";
      out.append(digits, end);
      out += '}';
    } else {
      out.append(path.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

base::Result<std::string> read_utf8_file(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return base::Fail(base::Error(cause_text(content.error()), content.error()));
  if (!utf8::IsValid(*content)) {
    return base::Fail(base::Error("stream did not contain valid UTF-8"));
  }
  return content;
}

std::vector<MountLine> parse_mount_table(std::string_view text) {
  std::vector<MountLine> lines;
  for (std::string_view line : split_at(text, '\n')) {
    auto fields = base::SplitAsciiFields(line);
    if (fields.size() < 5) continue;
    MountLine m;
    m.root = fields[3];
    m.mountPoint = fields[4];
    for (std::size_t i = 5; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") {
        m.fsType = fields[i + 1];
        break;
      }
    }
    for (std::string_view option : split_at(fields.back(), ',')) m.options.emplace_back(option);
    lines.push_back(std::move(m));
  }
  return lines;
}

std::optional<std::string> own_group_path(std::string_view ownGroups, std::string_view controller) {
  for (std::string_view line : split_at(ownGroups, '\n')) {
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    for (std::string_view c : split_at(line.substr(first + 1, second - first - 1), ',')) {
      if (c == controller) return std::string(line.substr(second + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> group_dir(const MountLine& mount, std::string_view path) {
  std::string_view root = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
  if (path.substr(0, root.size()) != root) return std::nullopt;
  path.remove_prefix(root.size());
  if (!path.empty() && path.front() != '/') return std::nullopt;
  std::string dir = mount.mountPoint;
  if (path != "/") dir += path;
  return dir;
}

namespace {

const MountLine* FindHierarchy(const std::vector<MountLine>& mounts, std::string_view controller) {
  for (const MountLine& m : mounts) {
    for (const std::string& option : m.options) {
      if (option == controller) return &m;
    }
  }
  return nullptr;
}

std::string GroupIn(const MountLine& m) { return m.mountPoint + "/" + kGroupName; }

}  // namespace

base::Result<CgroupDir> find_cgroup_dir(std::string_view controller,
                                        const std::string& mountTable) {
  auto text = read_utf8_file(mountTable);
  if (!text) return base::Fail(text.error());
  auto mounts = parse_mount_table(*text);
  if (const MountLine* m = FindHierarchy(mounts, controller)) return GroupIn(*m);
  return base::Fail(base::Error("no subsystem " + std::string(controller)));
}

base::Result<void> create_cgroup(const CgroupDir& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) {
    ::chmod(dir.c_str(), 0755);  // 0755 whatever the umask; else the umask only narrowed it
    return {};
  }
  return base::Fail(base::Error("Cgroup cannot be created due to: " + os_error_text(errno) +
                                " (tried creating " + quote_path(dir) + " directory)"));
}

base::Result<void> remove_cgroup(const CgroupDir& dir) {
  if (::rmdir(dir.c_str()) == 0) return {};
  return base::Fail(base::Error("Cgroup cannot be removed due to: " + os_error_text(errno) +
                                " (tried removing " + quote_path(dir) + " directory)"));
}

base::Result<void> set_cgroup_value(const CgroupDir& dir, const std::string& file, uint32_t value) {
  std::string path = dir + "/" + file;
  if (int err = WriteText(path, std::to_string(value)); err != 0) {
    return base::Fail(base::Error("Cgroup value under key " + quote_path(path) +
                                  " cannot be set due to: " + os_error_text(err)));
  }
  return {};
}

base::Result<void> add_cgroup_task(const CgroupDir& dir, uint32_t id) {
  if (int err = WriteText(dir + "/tasks", std::to_string(id)); err != 0) {
    return base::Fail(base::Error("A task cannot be added to cgroup " + quote_path(dir) +
                                  " due to: " + os_error_text(err)));
  }
  return {};
}

base::Result<std::vector<uint32_t>> read_cgroup_tasks(const CgroupDir& dir) {
  auto fail = [&](const std::string& cause) {
    return base::Fail(
        base::Error("Tasks cannot be read from cgroup " + quote_path(dir) + " due to: " + cause));
  };
  auto text = read_utf8_file(dir + "/tasks");
  if (!text) return fail(text.error().Message());
  std::vector<uint32_t> ids;
  for (std::string_view token : base::SplitAsciiFields(*text)) {
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
    if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
    if (ec != std::errc() || end != token.data() + token.size()) {
      return fail("invalid digit found in string");
    }
    ids.push_back(id);
  }
  return ids;
}

CgroupSlots& self_cgroups() {
  static CgroupSlots slots;
  return slots;
}

base::Result<void> init_cgroup(CgroupSlots& slots, const CgroupSources& sources) {
  auto memDir = find_cgroup_dir("memory", sources.mountTable);
  if (!memDir) return base::Fail(memDir.error());
  auto cpuDir = find_cgroup_dir("cpu", sources.mountTable);
  if (!cpuDir) return base::Fail(cpuDir.error());
  (void)remove_cgroup(*memDir);
  (void)remove_cgroup(*cpuDir);
  if (auto r = create_cgroup(*memDir); !r) return r;
  if (auto r = create_cgroup(*cpuDir); !r) return r;
  if (auto r = set_cgroup_value(*cpuDir, "cpu.cfs_quota_us", kCpuQuotaUs); !r) return r;
  if (auto r = set_cgroup_value(*memDir, "memory.limit_in_bytes", kMemoryLimitBytes); !r) return r;

  // The groups the process is in now, before check_cgroups moves it: where children that
  // must not live under the daemon's limits go back to.
  if (slots.originalTasks.empty()) {
    auto table = read_utf8_file(sources.mountTable);
    auto own = read_utf8_file(sources.ownGroups);
    if (table && own) {
      auto mounts = parse_mount_table(*table);
      for (std::string_view controller : {"cpu", "memory"}) {
        const MountLine* m = FindHierarchy(mounts, controller);
        if (m == nullptr) continue;
        auto path = own_group_path(*own, controller);
        auto dir = path ? group_dir(*m, *path) : std::nullopt;
        if (dir) {
          slots.originalTasks.push_back(*dir + "/tasks");
          continue;
        }
        // A mount that shows only part of the hierarchy (a container's, a bind mount): the
        // nearest group in sight above the daemon's is the mount's root.
        slots.originalTasks.push_back(m->mountPoint + "/tasks");
        slots.restartNotes.push_back("the daemon's " + std::string(controller) + " group " +
                                     (path ? quote_path(*path) : std::string("(unknown)")) +
                                     " is not under " + quote_path(m->root) +
                                     ", the root of the mount " + quote_path(m->mountPoint) +
                                     ": restarted programs go to that root group");
      }
    }
  }
  {
    std::lock_guard lock(slots.memMu);
    slots.mem_cgroup = *memDir;
  }
  std::lock_guard lock(slots.cpuMu);
  slots.cpu_cgroup = *cpuDir;
  return {};
}

base::Result<void> check_cpu_cgroup(uint32_t pid, CgroupSlots& slots) {
  return CheckGroup(pid, slots.cpuMu, slots.cpu_cgroup, "cpu cgroup not supported");
}

base::Result<void> check_mem_cgroup(uint32_t pid, CgroupSlots& slots) {
  return CheckGroup(pid, slots.memMu, slots.mem_cgroup, "mem cgroup not supported");
}

void check_cgroups(uint32_t pid, const ErrorLog& logError, CgroupSlots& slots) {
  if (auto r = check_cpu_cgroup(pid, slots); !r) {
    logError("check_cpu_cgroup error: " + r.error().Message());
  }
  if (auto r = check_mem_cgroup(pid, slots); !r) {
    logError("check_mem_cgroup error: " + r.error().Message());
  }
}

#define MORVEX_CHILD_SIDE __attribute__((no_sanitize("address", "undefined")))

MORVEX_CHILD_SIDE int leave_daemon_cgroups(void* arg) {
  const auto& slots = *static_cast<const CgroupSlots*>(arg);
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  for (auto pid = static_cast<uint32_t>(::getpid()); p == end || pid != 0; pid /= 10) {
    *--p = static_cast<char>('0' + pid % 10);
  }
  for (const std::string& tasks : slots.originalTasks) {
    int fd = ::open(tasks.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t ignored = ::write(fd, p, static_cast<std::size_t>(end - p));
    (void)ignored;
    ::close(fd);
  }
  return 0;
}

}  // namespace morvex::daemon
