// Package service: installs, removes, starts and stops the guard daemon as a system service
// on systemd, SysV init or upstart, and runs the daemon body under an interrupt handler.
// Depends on daemon/utils and base only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace morvex::daemon {

// The identity the service is installed under.
struct ServiceRecord {
  std::string name;
  std::string displayName;  // kept, not used by any back-end
  std::string description;  // kept, not used by any back-end
};

// A failure of a service operation: the message is what the caller prints.
using ServiceResult = base::Result<void>;

// One init system's way of managing the service.
class DaemonService {
 public:
  explicit DaemonService(ServiceRecord record) : record_(std::move(record)) {}
  virtual ~DaemonService() = default;
  virtual ServiceResult install() = 0;
  virtual ServiceResult uninstall() = 0;
  virtual ServiceResult start() = 0;
  virtual ServiceResult stop() = 0;
  const ServiceRecord& record() const { return record_; }

 protected:
  ServiceRecord record_;
};

class SystemdService : public DaemonService {
 public:
  using DaemonService::DaemonService;
  ServiceResult install() override;
  ServiceResult uninstall() override;
  ServiceResult start() override;
  ServiceResult stop() override;
  std::string path() const { return "/etc/systemd/system/" + record_.name + ".service"; }
};

class SysvService : public DaemonService {
 public:
  using DaemonService::DaemonService;
  ServiceResult install() override;
  ServiceResult uninstall() override;
  ServiceResult start() override;
  ServiceResult stop() override;
  std::string path() const { return "/etc/init.d/" + record_.name; }
};

class UpstartService : public DaemonService {
 public:
  using DaemonService::DaemonService;
  ServiceResult install() override;
  ServiceResult uninstall() override;
  ServiceResult start() override;
  ServiceResult stop() override;
  std::string path() const { return "/etc/init/" + record_.name + ".conf"; }
};

// The file contents, for an executable at exePath.
std::string systemd_unit(const ServiceRecord& record, const std::string& exePath);
std::string upstart_job(const ServiceRecord& record, const std::string& exePath);
std::string sysv_script(const ServiceRecord& record, const std::string& exePath);

// The back-end of the init system running the machine (systemd, else SysV, else upstart),
// probed anew at each call; an error "unknown linux" when none is recognised.
base::Result<std::unique_ptr<DaemonService>> make_service(const std::string& name,
                                                          const std::string& displayName,
                                                          const std::string& description);

// The target of /proc/self/exe; an error when it cannot be read or is not UTF-8.
base::Result<std::string> current_exe_path();

// "<the C library's text> (os error N)" for an error carrying an errno, else its message.
std::string system_error_text(const base::Error& err);

// The stop channel of the daemon body, carrying stop codes.
using StopChan = base::Chan<unsigned>;
inline constexpr unsigned kStopCode = 2;

// What run_service calls: the receiving and a sending end of the stop channel (one shared
// queue here), and the arguments.
using ServiceMain =
    std::function<void(std::shared_ptr<StopChan> receiver, std::shared_ptr<StopChan> sender,
                       std::vector<std::string> arguments)>;

// Runs callback once for each SIGINT received, on a thread "ctrl-c": the signal handler (it
// replaces any other, with SA_RESTART) only wakes that thread. An error when the handler or
// the thread cannot be set up. Once per process.
base::Result<void> set_ctrl_c_handler(std::function<void()> callback);

// The process's arguments (the program path first), read from /proc/self/cmdline, handed to
// serviceMain through run_service.
base::Result<void> dispatch_service(DaemonService& service, const ServiceMain& serviceMain);

// Makes the stop channel, sends kStopCode into it on every SIGINT and calls serviceMain;
// returns when it returns. An error "Failed to register Ctrl-C handler" when the handler
// cannot be set up.
base::Result<void> run_service(const ServiceMain& serviceMain, std::vector<std::string> arguments);

}  // namespace morvex::daemon
