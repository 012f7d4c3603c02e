// Package osutil: facts about the machine the agent runs on (distribution, kernel,
// architecture, uptime, virtualisation, address, shutdown) and three small file
// operations. Depends on base, the process logger, executil and systemdutil.
#pragma once

#include <sys/utsname.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace morvex::osutil {

// A fact with the error met on the way; the text is a fallback ("NotAvailable", or a
// name found before a later step failed) when there is an error.
struct Fact {
  std::string value;
  std::optional<base::Error> err;
};

// Uptime in whole seconds times 1000; 0 when the kernel does not tell.
int64_t GetUptimeOfMs();
// "kvm" or "xen" from the first processor's vendor identification, else "unknown".
std::string GetVirtualType();
// The first IPv4 address (or IPv4-mapped IPv6 address) of an interface that is up and
// not a loopback; "connected to the network?" when there is none.
base::Result<std::string> ExternalIP();
// The host name the system reports; empty when it can't be read.
std::string Hostname();

bool Exists(const std::string& path);
base::Result<std::string> ReadFile(const std::string& path);
// Creates missing directories of the path (0755), then writes the file (0666 less the
// umask), never through a link at the path. The path needs a "/" or "\".
base::Result<void> WriteFile(const std::string& path, const std::string& text);
base::Result<void> DeleteFile(const std::string& name);

// Whether the system is shutting down: systemd's system state "stopping" where systemd
// runs, else (or when that fails) the run level 0 or 6. The context bounds both checks;
// "runlevel" also gets the probe time limit.
base::Result<bool> IsSystemShutdown(const base::Context& ctx);

// Kernel system name, build version and machine joined by "_" (once per process; empty
// when the kernel does not tell).
std::string GetVersion();
// The kernel release (once per process; "unknown KernelVersion" on failure).
std::string GetKernelVersion();
// The kernel's machine field, not cached.
base::Result<std::string> GetUnameMachine();
// "amd64", "386", "arm64" or "unknown" (computed once, "unknown" included).
std::string GetOsArch();

// The processor families that architecture words name.
enum class ArchFamily { kArm, kX86, kX64, kUnknown };
// A machine name trimmed and lower-cased.
std::string NormalizeMachine(std::string_view machine);
// The family of a normalised machine name, first match winning: "aarch" or "arm" in it,
// "386" or "686" in it, exactly "x86_64" or "amd64".
ArchFamily ClassifyMachine(std::string_view normalizedMachine);

// The distribution's name as its release file or lsb_release gives it.
Fact OriginPlatformName();
// The same, normalised ("redhat", "oracle", "centos", "fedora", "morvex", "debian",
// "ubuntu", "windows", "suse"; other names unchanged); empty with the error.
Fact PlatformName();
// The distribution's version.
Fact PlatformVersion();

// Test seams. The release files and /proc/cpuinfo are read below root (default "").
void SetRootForTest(std::string root);
// Replaces the kernel's identification call and forgets the cached kernel facts; an
// empty function restores the real call.
void SetUnameForTest(std::function<base::Result<utsname>()> uname);

}  // namespace morvex::osutil
