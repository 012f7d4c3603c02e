// The agent check: whether the agent runs (its pid file and /proc), its restart where
// systemd does not restart it, and the report to the server, with the daemon's own peak
// CPU and memory use since the last check.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace morvex::daemon {

inline constexpr const char* kDaemonVersion = "1.0.0.9";

// The daemon's own maxima since the last check, written by the heart-beat thread.
extern std::atomic<uint64_t> max_cpu;
extern std::atomic<uint64_t> max_rss;

struct DaemonReport {
  int64_t time = 0;
  uint32_t code = 0;
  std::string code_desc;
  uint32_t pellon_pid = 0;
  uint32_t daemon_pid = 0;
  uint32_t max_cpu = 0;
  uint32_t max_rss = 0;
  std::string pellon_ver;
  std::string daemon_ver = kDaemonVersion;
  std::string daemon_status;
  std::string os_type = "linux";
};

// Where the agent's files are.
struct AgentFiles {
  std::string pidFile = "/var/tmp/morvex-service.pid";
  std::string versionFile = "/usr/local/share/morvex-pellon/version";
  std::string procRoot = "/proc";
};

// The counters of the checks since the daemon started.
struct CheckCounters {
  std::atomic<uint64_t> check_count{0};
  std::atomic<int16_t> ok_report_skips{0};
};

// The server host, or "" after logging why none was found.
std::string log_server_host();

// "https://<host>/tarsk/api/pellon_daemon?" and the report's fields, percent-encoded.
std::string build_report_url(const DaemonReport& report, const std::string& host);

// Whether the agent runs: its pid when the pid file names a live process whose program
// is "morvex-service".
std::optional<uint32_t> find_agent(const AgentFiles& files);

// One check, with the process's counters and the real files.
void check_agent();
void check_agent(const AgentFiles& files, CheckCounters& counters);

// The report made on the way out after an overload.
void send_exit_report(const std::string& status);

}  // namespace morvex::daemon
