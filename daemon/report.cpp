#include "daemon/report.h"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/text.h"
#include "daemon/files.h"
#include "daemon/log.h"
#include "daemon/utils/cgroup.h"
#include "daemon/utils/http.h"
#include "daemon/utils/shell.h"

namespace morvex::daemon {

std::atomic<uint64_t> max_cpu{0};
std::atomic<uint64_t> max_rss{0};

namespace {

DaemonReport NewReport() {
  DaemonReport report;
  // In 64 bits also where time_t has 32.
  report.time = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  report.daemon_pid = static_cast<uint32_t>(::getpid());
  return report;
}

// Sends the report to the server host that is looked up now. Without a host nothing is
// sent: "https://" + "" + path would name the path's first element as the host.
void Post(const DaemonReport& report, bool logReply) {
  const std::string host = log_server_host();
  const std::string url = build_report_url(report, host);
  auto reply = host.empty() ? TransferResult<std::string>(tl::unexpected(
                                  TransferError{kNoServerHost, std::string("no server host")}))
                            : https_post(url, "");
  if (!reply) {
    log_error("https_post report[" + url + "] error:" + reply.error().Text());
  } else if (logReply) {
    log_info("https_post report[" + url + "] ok response:[" + *reply + "]");
  }
}

}  // namespace

std::string log_server_host() {
  auto host = get_server_host();
  if (!host) {
    log_error("get server error:" + host.error().Text());
    return "";
  }
  return *host;
}

std::string build_report_url(const DaemonReport& r, const std::string& host) {
  std::string url = "https://" + host + "/tarsk/api/pellon_daemon";
  char sep = '?';
  auto add = [&](const char* key, std::string_view value) {
    url += sep;
    url += key;
    url += '=';
    url += base::PercentEncode(value);
    sep = '&';
  };
  add("time", std::to_string(r.time));
  add("code", std::to_string(r.code));
  add("code_desc", r.code_desc);
  add("pellon_pid", std::to_string(r.pellon_pid));
  add("daemon_pid", std::to_string(r.daemon_pid));
  add("max_cpu", std::to_string(r.max_cpu));
  add("max_rss", std::to_string(r.max_rss));
  add("pellon_ver", r.pellon_ver);
  add("daemon_ver", r.daemon_ver);
  add("daemon_status", r.daemon_status);
  add("os_type", r.os_type);
  return url;
}

std::optional<uint32_t> find_agent(const AgentFiles& files) {
  auto text = read_small_file(files.pidFile, /*noFollow=*/true);
  if (!text) return std::nullopt;
  auto pid = parse_pid(*text);
  if (!pid) return std::nullopt;
  auto cmdline = read_proc_cmdline(*pid, files.procRoot);
  if (!cmdline) return std::nullopt;
  // A stale pid file may name another program after a reboot: the first argument's base
  // name must be the agent's.
  std::string_view program(cmdline->c_str());
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  if (program != "morvex-service") return std::nullopt;
  return pid;
}

void check_agent() {
  static CheckCounters counters;
  check_agent(AgentFiles{}, counters);
}

void check_agent(const AgentFiles& files, CheckCounters& counters) {
  log_info("start check");
  const uint64_t checkNumber = counters.check_count.fetch_add(1) + 1;
  DaemonReport report = NewReport();
  report.daemon_status = "ok";
  if (auto pid = find_agent(files)) {
    report.code = 0;
    report.code_desc = "ok";
    report.pellon_pid = *pid;
    if (auto version = read_small_file(files.versionFile)) report.pellon_ver = *version;
    report.max_cpu = static_cast<uint32_t>(max_cpu.load());
    report.max_rss = static_cast<uint32_t>(max_rss.load());
  } else {
    report.code = 2;
    report.code_desc = "pellon is not running";
    if (!is_systemd()) {
      log_info("need to start pellon");
      const std::string command =
          is_sysvinit() ? "service  morvex-service start" : "initctl start  morvex-service";
      // The agent and what it starts must not live under the daemon's own limits.
      auto run = run_shell(command, kCommandLimit, leave_daemon_cgroups_hook());
      if (!run) {
        log_error("execute " + command + " error " + run.error().Message());
      } else {
        log_info("execute " + command + " success! " + run->text);
      }
    }
  }
  max_cpu.store(0);
  max_rss.store(0);
  bool send = report.code != 0 || checkNumber == 1 ||
              static_cast<int16_t>(counters.ok_report_skips.fetch_add(1) + 1) > 3;
  if (!send) {
    log_info("everything ok, no need report");
    return;
  }
  counters.ok_report_skips.store(0);
  Post(report, /*logReply=*/true);
}

void send_exit_report(const std::string& status) {
  DaemonReport report = NewReport();
  report.code = 1;
  report.code_desc = "daemon is exitting";
  report.max_cpu = static_cast<uint32_t>(max_cpu.load());
  report.max_rss = static_cast<uint32_t>(max_rss.load());
  report.daemon_status = status;
  Post(report, /*logReply=*/false);
}

}  // namespace morvex::daemon
