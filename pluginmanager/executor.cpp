#include "pluginmanager/executor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/utf8.h"
#include "common/log/log.h"
#include "common/util/endpoints.h"
#include "common/util/fileutil/fileutil.h"
#include "common/util/fuzzyjson/fuzzyjson.h"
#include "common/util/http_util.h"
#include "common/vyqpluginmanager/exiting_error.h"
#include "common/vyqpluginmanager/plugin_status.h"
#include "pluginmanager/pluginmanager.h"

namespace morvex::pluginmanager {
namespace {

namespace vpm = vyqpluginmanager;

constexpr size_t kMaxReportedName = 255;
constexpr size_t kMaxReportedVersion = 32;
constexpr int kReportTries = 4;

std::atomic<int64_t> reportRetryPauseMs{2000};
std::atomic<int64_t> exitPauseMs{200};

// A list as a plain print shows it: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// One text quoted with everything outside printable ASCII escaped.
std::string QuoteASCII(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeOne(s, i);
    char32_t r = d.rune;
    if (d.invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7f) {
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r <= 0xffff) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
    i += d.size;
  }
  return out + "\"";
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteASCII(items[i]);
  }
  return out + "]";
}

std::string ErrText(const std::optional<base::Error>& err) {
  return err ? err->Message() : "<nil>";
}

// The extension rule of the runner: the text from the last "." after the last "/".
bool IsPowerShellScript(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return path.compare(dot, std::string::npos, ".ps1") == 0;
}

int ClampSeconds(int64_t seconds) {
  return static_cast<int>(std::clamp<int64_t>(seconds, INT_MIN, INT_MAX));
}

}  // namespace

void SetReportRetryPauseForTest(std::chrono::milliseconds pause) {
  reportRetryPauseMs.store(pause.count());
}
void SetExitPauseForBenchmark(std::chrono::milliseconds pause) { exitPauseMs.store(pause.count()); }

ExecuteResult executePlugin(const std::string& cmdPath, const std::vector<std::string>& params,
                            int64_t timeout, const std::vector<std::string>& env, bool quiet,
                            const std::vector<process::CmdOption>& options) {
  const log::Logger& logger = log::GetLogger();
  logger.Infof("Enter executePlugin, cmdPath[{}] paramList[{}] paramCount[{}] timeout[{}]\n",
               cmdPath, ListText(params), params.size(), timeout);
  if (!fileutil::CheckFileIsExist(cmdPath)) {
    logger.Info("Cmd file not exist: ", cmdPath);
    base::Error err("Cmd file not exist: " + cmdPath);
    if (!quiet) {
      errProcess("ExecutePlugin", vpm::kPluginFormatErr, err,
                 fmt::format("Executable file not exist, {}.", cmdPath));
    }
    return {vpm::kPluginFormatErr, "PLUGIN_FORMAT_ERR", err};
  }
  if (IsVerbose() && !quiet) {
    std::cout << fmt::format("Run cmd: {}, params: {}\n", cmdPath, ListText(params));
  }

  process::ProcessCmd runner(options);
  runner.SetEnv(env);
  runner.SetExitPauseForBenchmark(std::chrono::milliseconds(exitPauseMs.load()));
  std::string command = cmdPath;
  std::vector<std::string> args = params;
  if (IsPowerShellScript(cmdPath)) {
    command = "powershell";
    args.insert(args.begin(), cmdPath);
  }
  // What this program printed comes before the plug-in's own output.
  std::cout.flush();
  std::fflush(stdout);
  const process::Output out = quiet ? process::Output() : process::Output::Fd(STDOUT_FILENO);
  const process::Output err = quiet ? process::Output() : process::Output::Fd(STDERR_FILENO);
  process::RunResult run = runner.SyncRun("", command, args, out, err,
                                          process::Input::Fd(STDIN_FILENO), ClampSeconds(timeout));

  ExecuteResult result{run.exitCode, "", run.err};
  if (run.status == process::kStatusFail) {
    result.exitCode = vpm::kExecuteFailedErr;
    if (!quiet) {
      result.errorCode = errProcess("ExecutePlugin", vpm::kExecuteFailedErr, run.err,
                                    fmt::format("Execute plugin failed, err: {}", ErrText(run.err)))
                             .second;
    }
  } else if (run.status == process::kStatusTimeout) {
    result.exitCode = vpm::kExecuteTimeoutErr;
    if (!quiet) {
      result.errorCode = errProcess("ExecutePlugin", vpm::kExecuteTimeoutErr, run.err,
                                    fmt::format("Execute plugin timeout, timeout[{}] err: {}",
                                                timeout, ErrText(run.err)))
                             .second;
    }
  }
  logger.Infof(
      "executePlugin: commandName: {}, params: {}, exitCode: {}, timeout: {}, env: {}, err: {}\n",
      command, QuotedList(args), result.exitCode, timeout, ListText(env), ErrText(run.err));
  return result;
}

base::Result<void> optInForeground(executil::Cmd& cmd) {
  cmd.ForegroundTerminal = STDIN_FILENO;
  return {};
}

std::vector<process::CmdOption> prepareCmdOptions(const ExecuteParams& params) {
  if (params.Foreground && ::isatty(STDIN_FILENO) == 1) return {optInForeground};
  return {};
}

std::pair<std::string, std::optional<base::Error>> CheckAndReportPlugin(
    const std::string& name, const std::string& version, const std::string& cmdPath,
    int64_t timeout, const std::vector<std::string>& env, const std::string& sysTagType) {
  ExecuteResult run = executePlugin(cmdPath, {"--status"}, timeout, env, true, {});
  if (run.err) {
    return {std::string(vpm::kPersistUnknown), run.err};
  }
  std::string status(run.exitCode == 0 ? vpm::kPersistRunning : vpm::kPersistFail);
  return {status, ReportPluginStatus(name, version, status, sysTagType)};
}

std::optional<base::Error> ReportPluginStatus(const std::string& name, const std::string& version,
                                              const std::string& status,
                                              const std::string& sysTagType) {
  const log::Logger& logger = log::GetLogger();
  vpm::PluginStatusResquest request;
  request.Plugin.push_back({name.substr(0, std::min(name.size(), kMaxReportedName)), status,
                            version.substr(0, std::min(version.size(), kMaxReportedVersion)),
                            sysTagType});
  auto body = fuzzyjson::Marshal(request);
  if (!body) {
    logger.Error("ReportPluginStatus: pluginStatusList marshal err: ", body.error().Message());
    return body.error();
  }
  const util::Endpoint& endpoint = util::endpoints::kPluginReportStatus;
  const std::string url = util::ServerURL(endpoint);
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kReportTries; ++attempt) {
    httputil::TextReply reply = util::HttpPostWithTimeout(
        url, *body, std::string(endpoint.contentType), endpoint.timeoutSeconds, false);
    last = reply.err;
    if (!last) break;
    logger.Errorf("ReportPluginStatus: upload pluginStatusList fail, need retry: {}", *body);
    if (attempt < kReportTries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(reportRetryPauseMs.load()));
    }
  }
  return last;
}

metrics::MetricsEvent GetPluginExecuteEvent(const std::vector<std::string>& keywords) {
  return metrics::NewMetricsEvent("agent.plugin.execute", "PLUGIN", "", "INFO", keywords);
}

}  // namespace morvex::pluginmanager
