// Package utils: the guard daemon's small system utilities (shell command lines, command
// look-up, init-system probes, process command lines) and its HTTP requests with server
// host discovery. Depends on base only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/executil.h"

namespace morvex::daemon {

// The most that is kept of each stream of a command line; the rest is read and dropped.
inline constexpr std::size_t kMaxShellOutput = 64 * 1024;

// The result of a command line that ran to its end.
struct ShellOutput {
  // Standard output when the command succeeded, else standard error (its first
  // kMaxShellOutput bytes); invalid UTF-8 becomes U+FFFD, nothing is trimmed.
  std::string text;
  // Exited normally with status 0.
  bool succeeded = false;
};

// How long a command line may run, and what is killed once that time has passed.
struct ShellLimit {
  std::chrono::milliseconds timeLimit;
  // The shell's whole process group; else the shell alone.
  bool killGroup = false;
};

// Ordinary command lines (service installation, agent restarts).
inline constexpr ShellLimit kCommandLimit{std::chrono::seconds(300), false};
// Probes and look-ups: short, and nothing they started may outlive them.
inline constexpr ShellLimit kProbeLimit{executil::kProbeTimeLimit, true};

// Run in the shell's process before exec: only async-signal-safe calls (see base/spawn.h).
struct ChildHook {
  int (*fn)(void* arg) = nullptr;
  void* arg = nullptr;
};

// Runs commandLine with "bash -c" (bash found on PATH), standard input /dev/null, and
// returns when bash exits, with what its pipes hold then: a background process that keeps
// them open is not waited for. Fails with the system's error when bash cannot be started,
// and with "timeout" when the limit passed (the shell, or its group, is then killed).
base::Result<ShellOutput> run_shell(const std::string& commandLine,
                                    const ShellLimit& limit = kCommandLimit,
                                    const ChildHook& childHook = {});

// The full path that "which <name>" prints, white space trimmed; "" when it fails. name is
// a command name of ours, never outside input.
std::string which_path(const std::string& name, const ShellLimit& limit = kProbeLimit);

// Runs the command lines in order until one passes: it succeeded and its output, Unicode
// white space trimmed at both ends, is exactly "ok". False when none passes.
bool probe_passes(const std::vector<std::string_view>& commandLines,
                  const ShellLimit& limit = kProbeLimit);

// Which init system runs the machine. The answers do not exclude each other.
bool is_systemd(const ShellLimit& limit = kProbeLimit);
bool is_upstart(const ShellLimit& limit = kProbeLimit);
bool is_sysvinit(const ShellLimit& limit = kProbeLimit);

// The content of <procRoot>/<pid>/cmdline (arguments separated by NUL characters). Fails
// when the file cannot be read (no such process) or is not valid UTF-8.
base::Result<std::string> read_proc_cmdline(uint32_t pid, const std::string& procRoot = "/proc");

}  // namespace morvex::daemon
