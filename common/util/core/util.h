// Package util, core part (common/util/core): small shared operations of the agent family:
// MD5 digests, file tests, shell commands with fixed texts, the shell probe for systemd, and
// the verbose switch of the root command line. Depends on base (and OpenSSL's digests) only,
// and stays apart from the HTTP helpers of common/util, so its users do not link the HTTP
// stack.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace morvex::util {

// Always false on this platform; the updater's script runner reads it.
inline constexpr bool G_IsWindows = false;

// The verbose switch (false at start, set by --verbose): the session channel and the
// port-forwarding sessions then log more about the data they pass.
void SetVerboseMode(bool on);
bool IsVerboseMode();

// Lower-case hexadecimal MD5 of the file's bytes; the open or read error otherwise.
base::Result<std::string> ComputeMd5(const std::string& path);
// Lower-case hexadecimal MD5 of the text's bytes.
std::string ComputeStrMd5(std::string_view text);

// True unless the path's own status (links not followed) says it does not exist.
bool FileExist(const std::string& path);
// The path (links followed) is a directory / a regular file.
bool IsDirectory(const std::string& path);
bool IsFile(const std::string& path);

struct ExeResult {
  base::Result<void> err;  // a start failure or the non-zero exit status
  std::string stdoutText;
  std::string stderrText;
};

// Runs "sh" "-c" text and waits for it, capturing standard output and standard error
// separately. The text goes to the shell unchanged: pass fixed texts only, never text
// built from outside values. The context's end kills the shell.
ExeResult ExeCmdWithContext(const base::Context& ctx, const std::string& text);
ExeResult ExeCmd(const std::string& text);

// Whether the machine runs systemd, by two shell probes (each in its own process group,
// killed after executil::kProbeTimeLimit): systemctl's unit list holds "-.mount", or
// /sbin/init refers to "/lib/systemd". Errors make the answer false.
bool IsSystemdLinux();
// Replaces the probe (tests, and hosts where the probe's answer is known to be wrong);
// an empty function restores the shell probe.
void SetIsSystemdLinuxFunc(std::function<bool()> probe);

}  // namespace morvex::util
