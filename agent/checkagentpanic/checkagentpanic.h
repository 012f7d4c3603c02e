// Package checkagentpanic: on hosts without systemd, sends the agent's standard output and
// standard error to files in its log directory, and reports to the server the crash text
// that the previous run left in its error file. Depends on base, common/log, common/util and
// common/pathutil; the report itself is handed in by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::checkagentpanic {

// Most bytes of crash text kept.
inline constexpr size_t panicInfoSizeLimit = 51200;
// A line holding any of these (exact bytes) starts the crash text.
inline constexpr std::string_view panicKeyWords[] = {"panic", "runtime", "fatal", "unexpected"};

// Sends the "agent.last.panic" event in the background with its keywords: "panicTime",
// the time, "panicInfo", the crash text.
using ReportFunc = std::function<void(const std::vector<std::string>& keywords)>;

// Unless the shell probe finds systemd: keeps the crash text of the previous
// "morvex-service.err" in the log directory, then makes that file (emptied) the process's
// standard error and "morvex-service.out" (appended to) its standard output. Both are
// created with mode 0640 and put onto the descriptors 2 and 1 themselves, so whatever the
// process writes there, a crash report included, lands in the files. Each failure is
// logged and the rest goes on.
void RedirectStdouterr();

// Reports the kept crash text, if any, and writes "Agent check point" to standard error.
void CheckAgentPanic(const ReportFunc& report);

// The crash text of an old error file: its first line holding a key word and every
// non-blank line after it, at most panicInfoSizeLimit bytes; "" when there is none or the
// file cannot be read. The search gives up after the time limit.
std::string searchPanicInfoFromFile(
    const std::string& path, std::chrono::steady_clock::duration limit = std::chrono::seconds(10));

namespace internal {
// Test seams: the descriptors that stand for standard output and standard error (default 1
// and 2), and forgetting the kept crash text.
void SetStdFdsForTest(int outFd, int errFd);
void ResetForTest();
// The kept crash text and the error file's modification time (0 when none).
std::string LastPanicInfo();
int64_t LastPanicUnixSeconds();
}  // namespace internal

}  // namespace morvex::checkagentpanic
