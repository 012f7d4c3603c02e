// The plug-in runner of the plug-in manager: every operation that starts a plug-in program
// goes through executePlugin; after runs of persistent plug-ins their status is checked and
// reported to the server, and executions are reported as metrics events.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/metrics/metrics.h"
#include "common/process/process.h"
#include "pluginmanager/options.h"

namespace morvex::pluginmanager {

struct ExecuteResult {
  int exitCode = 0;       // the plug-in's exit status, -1 for a signal, or 238, 246, 247
  std::string errorCode;  // the exit-code name errProcess printed, or empty
  std::optional<base::Error> err;
};

// Runs cmdPath (through "powershell" for a ".ps1" file) with params and this process's
// environment followed by env, in a process group of its own, on this process's standard
// input, output and error (output and error on the null device when quiet), killing the
// child alone after timeout seconds (0 or less: no limit). Failures print their errProcess
// line unless quiet; a quiet run prints nothing at all.
ExecuteResult executePlugin(const std::string& cmdPath, const std::vector<std::string>& params,
                            int64_t timeout, const std::vector<std::string>& env, bool quiet,
                            const std::vector<process::CmdOption>& options);

// The run options for params: the child in the terminal's foreground when Foreground is set
// and standard input is a terminal, else none.
std::vector<process::CmdOption> prepareCmdOptions(const ExecuteParams& params);
// Puts the child's process group in the foreground of the terminal on standard input.
base::Result<void> optInForeground(executil::Cmd& cmd);

// Runs the plug-in quietly with "--status" and reports PERSIST_RUNNING (exit 0) or
// PERSIST_FAIL; an error of the run (a time-out) gives PERSIST_UNKNOWN and no report.
std::pair<std::string, std::optional<base::Error>> CheckAndReportPlugin(
    const std::string& name, const std::string& version, const std::string& cmdPath,
    int64_t timeout, const std::vector<std::string>& env, const std::string& sysTagType);

// Sends one status record (name cut to 255 bytes, version to 32) to the server, at most 4
// tries 2 s apart; the last try's error.
std::optional<base::Error> ReportPluginStatus(const std::string& name, const std::string& version,
                                              const std::string& status,
                                              const std::string& sysTagType);

// The "agent.plugin.execute" event with the keywords key, value, key, value ...
metrics::MetricsEvent GetPluginExecuteEvent(const std::vector<std::string>& keywords);

// Tests and benchmarks only: the pause between report tries, and the runner's pause after a
// plug-in's end (200 ms).
void SetReportRetryPauseForTest(std::chrono::milliseconds pause);
void SetExitPauseForBenchmark(std::chrono::milliseconds pause);

}  // namespace morvex::pluginmanager
