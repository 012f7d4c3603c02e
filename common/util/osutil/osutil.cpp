#include "common/util/osutil/osutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "base/executil.h"
#include "base/fd.h"
#include "base/text.h"
#include "common/log/log.h"
#include "common/util/systemdutil/systemdutil.h"

namespace morvex::osutil {
namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr const char* kNotAvailable = "NotAvailable";

struct State {
  std::mutex mu;
  std::string root;
  std::function<Result<utsname>()> uname;
  std::optional<std::string> version;
  std::optional<std::string> kernelVersion;
  std::optional<std::string> osArch;
};

State& S() {
  static State s;
  return s;
}

std::string Rooted(const std::string& path) {
  std::lock_guard lock(S().mu);
  return S().root + path;
}

Result<utsname> Uname() {
  std::function<Result<utsname>()> fn;
  {
    std::lock_guard lock(S().mu);
    fn = S().uname;
  }
  if (fn) return fn();
  utsname u{};
  if (::uname(&u) != 0) return Fail(Error::FromErrno("uname"));
  return u;
}

std::string Trim(std::string_view s) { return std::string(base::TrimAsciiSpace(s)); }

std::vector<std::string> SplitAll(const std::string& s, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return text.find(w) != std::string::npos; });
}

struct Details {
  std::string name = kNotAvailable;
  std::string version = kNotAvailable;
  std::optional<Error> err;
};

// Name and version from a release text: the pieces around "release"; with cutParen the
// version ends before its first "(".
void FromReleaseText(const std::string& text, bool cutParen, Details& d) {
  auto pieces = SplitAll(text, "release");
  d.name = Trim(pieces[0]);
  if (pieces.size() > 1) {
    std::string v = pieces[1];
    if (cutParen) v = v.substr(0, v.find('('));
    d.version = Trim(v);
  }
}

Result<std::map<std::string, std::string>> ReadKeyValues(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = Trim(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out[key] = value;
  }
  return out;
}

Result<std::string> RunLsbRelease(const char* flag) {
  std::string out;
  auto r = executil::ProbeCommand("lsb_release", {flag}).Output(out);
  if (!r) return Fail(r.error());
  return out;
}

std::string StripLabel(const std::string& output, std::string_view label) {
  std::string t = Trim(output);
  if (t.rfind(label, 0) == 0) t = t.substr(label.size());
  return Trim(t);
}

Details GetPlatformDetails() {
  auto& logger = log::GetLogger();
  Details d;
  const std::string centos = Rooted("/etc/centos-release");
  const std::string osRelease = Rooted("/etc/os-release");
  const std::string system = Rooted("/etc/system-release");
  const std::string redhat = Rooted("/etc/redhat-release");
  auto fail = [&](const std::string& source, const Error& err) {
    logger.Debugf("There was an error running {}, err: {}", source, err);
    d.err = err;
    return d;
  };
  if (Exists(centos)) {
    logger.Debugf("fetching platform details from {}", centos);
    auto text = ReadFile(centos);
    if (!text) return fail(centos, text.error());
    logger.Debugf("Command output {}", *text);
    if (ContainsAny(*text, {"CentOS", "Morvex", "Tanquil"})) FromReleaseText(*text, true, d);
    return d;
  }
  if (Exists(osRelease)) {
    logger.Debugf("fetching platform details from {}", osRelease);
    auto kv = ReadKeyValues(osRelease);
    if (!kv) return fail(osRelease, kv.error());
    logger.Debugf("Command output NAME={} VERSION_ID={}", (*kv)["NAME"], (*kv)["VERSION_ID"]);
    d.name = (*kv)["NAME"];
    d.version = (*kv)["VERSION_ID"];
    return d;
  }
  if (Exists(system)) {
    logger.Debugf("fetching platform details from {}", system);
    auto text = ReadFile(system);
    if (!text) return fail(system, text.error());
    logger.Debugf("Command output {}", *text);
    if (ContainsAny(*text,
                    {"Morvex", "Tanquil", "Red Hat", "CentOS", "SLES", "Raspbian", "Oracle"})) {
      FromReleaseText(*text, false, d);
    }
    return d;
  }
  if (Exists(redhat)) {
    logger.Debugf("fetching platform details from {}", redhat);
    auto text = ReadFile(redhat);
    if (!text) return fail(redhat, text.error());
    logger.Debugf("Command output {}", *text);
    if (ContainsAny(*text, {"Red Hat"})) FromReleaseText(*text, true, d);
    return d;
  }
  logger.Debugf("fetching platform details from {}", "lsb_release");
  auto id = RunLsbRelease("-i");
  if (!id) return fail("lsb_release -i", id.error());
  logger.Debugf("Command output {}", *id);
  d.name = StripLabel(*id, "Distributor ID:");
  logger.Debugf("platform name {}", d.name);
  auto release = RunLsbRelease("-r");
  if (!release) return fail("lsb_release -r", release.error());
  logger.Debugf("Command output {}", *release);
  d.version = StripLabel(*release, "Release:");
  logger.Debugf("platform version {}", d.version);
  return d;
}

std::string GetNormalizedPlatform(const std::string& name) {
  static const auto* rules = new std::vector<std::pair<std::unique_ptr<RE2>, const char*>>([] {
    std::vector<std::pair<std::unique_ptr<RE2>, const char*>> v;
    const std::pair<const char*, const char*> table[] = {
        {"(?i)Red Hat Enterprise Linux", "redhat"},
        {"(?i)Oracle Linux", "oracle"},
        {"(?i)CentOS( Linux)?", "centos"},
        {"(?i)Fedora( Linux)?", "fedora"},
        {"(?i)Morvex Linux", "morvex"},
        {"Debian", "debian"},
        {"Ubuntu", "ubuntu"},
        {"(?i)Windows?", "windows"},
        {"(openSUSE Leap)|(SLES)", "suse"},
    };
    for (const auto& [pattern, value] : table)
      v.emplace_back(std::make_unique<RE2>(pattern), value);
    return v;
  }());
  for (const auto& [re, value] : *rules) {
    if (RE2::PartialMatch(name, *re)) return value;
  }
  return name;
}

// A NUL-terminated field of the kernel's identification record.
std::string Field(const char* f, std::size_t size) { return std::string(f, strnlen(f, size)); }

struct RunlevelAnswer {
  std::optional<bool> shutdown;
  std::optional<Error> err;
};

RunlevelAnswer CheckShutdownByRunlevel(const base::Context& ctx) {
  executil::Cmd cmd =
      executil::CommandWithContext(ctx.WithTimeoutFromNow(executil::kProbeTimeLimit), "runlevel");
  cmd.Setpgid = true;
  std::string out;
  auto r = cmd.CombinedOutput(out);
  if (!r) return {std::nullopt, base::Errorf("runlevel error, {}, {}", out, r.error())};
  log::GetLogger().Info("checkShutdownByRunlevel: ", out);
  auto parts = SplitAll(Trim(out), " ");
  if (parts.size() == 2) {
    const std::string& level = parts[1];
    if (level.size() > 1) return {false, std::nullopt};
    if (level == "0" || level == "6") return {true, std::nullopt};
    if (level != "N") return {false, std::nullopt};
  }
  return {std::nullopt, Error("unknown runlevel")};
}

}  // namespace

int64_t GetUptimeOfMs() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<int64_t>(info.uptime) * 1000;
}

std::string GetVirtualType() {
  auto text = ReadFile(Rooted("/proc/cpuinfo"));
  if (!text) return "unknown";
  int processors = 0;
  std::string vendor;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Trim(line.substr(0, colon));
    if (key == "processor") {
      if (++processors > 1) break;
    } else if (key == "vendor_id" && processors == 1) {
      vendor = Trim(line.substr(colon + 1));
    }
  }
  if (processors == 0) return "unknown";
  if (vendor.find("KVM") != std::string::npos) return "kvm";
  if (vendor.find("Xen") != std::string::npos) return "xen";
  return "unknown";
}

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

Result<std::string> ExternalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno("getifaddrs"));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  // The system lists interfaces by index; keep that order, and each one's addresses in
  // the order given.
  std::vector<const ifaddrs*> entries;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) entries.push_back(a);
  std::stable_sort(entries.begin(), entries.end(), [](const ifaddrs* x, const ifaddrs* y) {
    return if_nametoindex(x->ifa_name) < if_nametoindex(y->ifa_name);
  });
  for (const ifaddrs* a : entries) {
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (a->ifa_addr == nullptr) continue;
    char buf[INET_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) return std::string(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      in_addr v4;
      std::memcpy(&v4, sin6->sin6_addr.s6_addr + 12, 4);
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &v4, buf, sizeof buf) != nullptr) return std::string(buf);
    }
  }
  return Fail(Error("connected to the network?"));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) { return base::ReadFile(path); }

Result<void> WriteFile(const std::string& path, const std::string& text) {
  auto sep = path.rfind('/');
  if (sep == std::string::npos) sep = path.rfind('\\');
  if (sep == std::string::npos) return Fail(Error("error: Can't find \"/\" or \"\\\"."));
  std::string dir = path.substr(0, sep);
  if (dir.empty()) dir = "/";  // a file directly below the root
  if (!Exists(dir)) {
    // Created with its missing parents, 0755 less the umask.
    std::string prefix;
    std::size_t i = 0;
    while (i <= dir.size()) {
      std::size_t j = dir.find('/', i);
      if (j == std::string::npos) j = dir.size();
      prefix = dir.substr(0, j);
      i = j + 1;
      if (prefix.empty()) continue;
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(Error::FromErrno("mkdir " + prefix));
      }
    }
    if (!Exists(dir)) return Fail(Error::FromErrno(ENOTDIR, "mkdir " + dir));
  }
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return Fail(Error::FromErrno("open " + path));
  if (auto w = base::WriteAll(fd.Get(), text); !w) {
    return Fail(Error::FromErrno(w.error().Errno(), "write " + path));
  }
  if (::close(fd.Release()) != 0) return Fail(Error::FromErrno("close " + path));
  return {};
}

Result<void> DeleteFile(const std::string& name) {
  if (::remove(name.c_str()) != 0) return Fail(Error::FromErrno("remove " + name));
  return {};
}

Result<bool> IsSystemShutdown(const base::Context& ctx) {
  std::optional<Error> systemdErr;
  if (systemdutil::IsRunningSystemd()) {
    auto state = systemdutil::SystemState(ctx);
    if (state) {
      log::GetLogger().Info("checkShutdownBySystemstate: ", *state);
      return *state == "stopping";
    }
    systemdErr = base::Errorf("system state error, {}", state.error());
  }
  RunlevelAnswer byRunlevel = CheckShutdownByRunlevel(ctx);
  if (byRunlevel.shutdown) return *byRunlevel.shutdown;
  return Fail(base::Errorf("systemdErr: {}, runlevelErr: {}",
                           systemdErr ? systemdErr->Message() : "<nil>",
                           byRunlevel.err ? byRunlevel.err->Message() : "<nil>"));
}

std::string GetVersion() {
  {
    std::lock_guard lock(S().mu);
    if (S().version) return *S().version;
  }
  auto u = Uname();
  std::string v = u ? Field(u->sysname, sizeof u->sysname) + "_" +
                          Field(u->version, sizeof u->version) + "_" +
                          Field(u->machine, sizeof u->machine)
                    : std::string();
  std::lock_guard lock(S().mu);
  if (!S().version) S().version = v;
  return *S().version;
}

std::string GetKernelVersion() {
  static std::mutex once;  // one computation (and one log line) even for concurrent callers
  std::lock_guard guard(once);
  {
    std::lock_guard lock(S().mu);
    if (S().kernelVersion) return *S().kernelVersion;
  }
  auto u = Uname();
  std::string v;
  if (u) {
    v = Field(u->release, sizeof u->release);
  } else {
    log::GetLogger().Error("get kernel version error: ", u.error());
    v = "unknown KernelVersion";
  }
  std::lock_guard lock(S().mu);
  S().kernelVersion = v;
  return v;
}

Result<std::string> GetUnameMachine() {
  auto u = Uname();
  if (!u) return Fail(u.error());
  return Field(u->machine, sizeof u->machine);
}

std::string NormalizeMachine(std::string_view machine) {
  std::string m = Trim(machine);
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

ArchFamily ClassifyMachine(std::string_view m) {
  if (m.find("aarch") != std::string::npos || m.find("arm") != std::string::npos) {
    return ArchFamily::kArm;
  }
  if (m.find("386") != std::string::npos || m.find("686") != std::string::npos) {
    return ArchFamily::kX86;
  }
  if (m == "x86_64" || m == "amd64") return ArchFamily::kX64;
  return ArchFamily::kUnknown;
}

std::string GetOsArch() {
  static std::mutex once;
  std::lock_guard guard(once);
  {
    std::lock_guard lock(S().mu);
    if (S().osArch) return *S().osArch;
  }
  std::string arch = "unknown";
  auto machine = GetUnameMachine();
  if (!machine) {
    log::GetLogger().Error("Get Arch: GetUnameMachine err: ", machine.error().Message());
  } else {
    std::string m = NormalizeMachine(*machine);
    switch (ClassifyMachine(m)) {
      case ArchFamily::kArm:
        arch = "arm64";
        break;
      case ArchFamily::kX86:
        arch = "386";
        break;
      case ArchFamily::kX64:
        arch = "amd64";
        break;
      case ArchFamily::kUnknown:
        log::GetLogger().Error("Get Arch: unknown arch: ", m);
        break;
    }
  }
  std::lock_guard lock(S().mu);
  S().osArch = arch;
  return arch;
}

Fact OriginPlatformName() {
  Details d = GetPlatformDetails();
  return {d.name, d.err};
}

Fact PlatformName() {
  Details d = GetPlatformDetails();
  if (d.err) return {"", d.err};
  return {GetNormalizedPlatform(d.name), std::nullopt};
}

Fact PlatformVersion() {
  Details d = GetPlatformDetails();
  return {d.version, d.err};
}

void SetRootForTest(std::string root) {
  std::lock_guard lock(S().mu);
  S().root = std::move(root);
}

void SetUnameForTest(std::function<Result<utsname>()> uname) {
  std::lock_guard lock(S().mu);
  S().uname = std::move(uname);
  S().version.reset();
  S().kernelVersion.reset();
  S().osArch.reset();
}

}  // namespace morvex::osutil
