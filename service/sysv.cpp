#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/atomic_file.h"
#include "service/run_command.h"
#include "service/variants.h"

namespace morvex::service {
namespace {

constexpr std::string_view kSysvScript = R"(#!/bin/sh
# For RedHat and cousins:
# chkconfig: - 99 01
# description: {{.Description}}
# processname: {{.Path}}

### BEGIN INIT INFO
# Provides:          {{.Path}}
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {{.DisplayName}}
# Description:       {{.Description}}
### END INIT INFO

cmd="{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}"

name=$(basename $(readlink -f $0))
pid_file="/var/run/$name.pid"
stdout_log="/var/log/$name.log"
stderr_log="/var/log/$name.err"

[ -e /etc/sysconfig/$name ] && . /etc/sysconfig/$name

get_pid() {
    cat "$pid_file"
}

is_running() {
    [ -f "$pid_file" ] && ps $(get_pid) > /dev/null 2>&1
}

case "$1" in
    start)
        if is_running; then
            echo "Already started"
        else
            echo "Starting $name"
            {{if .WorkingDirectory}}cd '{{.WorkingDirectory}}'{{end}}
            $cmd >> "$stdout_log" 2>> "$stderr_log" &
            echo $! > "$pid_file"
            if ! is_running; then
                echo "Unable to start, see $stdout_log and $stderr_log"
                exit 1
            fi
        fi
    ;;
    stop)
        if is_running; then
            echo -n "Stopping $name.."
            kill $(get_pid)
            for i in $(seq 1 10)
            do
                if ! is_running; then
                    break
                fi
                echo -n "."
                sleep 1
            done
            echo

            if is_running; then
                echo "Not stopped; may still be shutting down or shutdown may have failed"
                exit 1
            else
                echo "Stopped"
                if [ -f "$pid_file" ]; then
                    rm "$pid_file"
                fi
            fi
        else
            echo "Not running"
        fi
    ;;
    restart)
        $0 stop
        if is_running; then
            echo "Unable to stop, will not attempt to start"
            exit 1
        fi
        $0 start
    ;;
    status)
        if is_running; then
            echo "Running"
        else
            echo "Stopped"
            exit 1
        fi
    ;;
    *)
    echo "Usage: $0 {start|stop|restart|status}"
    exit 1
    ;;
esac
exit 0
)";

base::Result<void> ServiceTool(const std::string& name, const char* action) {
  auto r = runCommand("service", false, {name, action});
  if (r.error) return base::Fail(*r.error);
  return {};
}

}  // namespace

std::string_view sysvScript() { return kSysvScript; }

base::Result<std::string> sysv::Render() const {
  auto path = config_.execPath();
  if (!path) return base::Fail(path.error());
  TemplateData data = ConfigData(config_);
  data["Path"] = *path;
  std::string text = config_.Option.String(optionSysvScript, "");
  return service::Render(text.empty() ? kSysvScript : std::string_view(text), data);
}

base::Result<void> sysv::Install() {
  if (config_.Option.Bool(optionUserService, false)) return base::Fail(errNoUserServiceSystemV());
  std::string path = configPath();
  if (PathExists(path)) return base::Fail(base::Errorf("Init already exists: {}", path));
  auto script = Render();
  if (!script) return base::Fail(script.error());
  auto written = base::ReplaceFile(path, *script, base::FileMode{0755, {}});
  if (!written) return written;

  // Run-level links and the chkconfig registration are best effort.
  for (const char* level : {"2", "3", "4", "5"}) {
    std::string link = std::string("/etc/rc") + level + ".d/S50" + config_.Name;
    (void)::symlink(path.c_str(), link.c_str());
  }
  for (const char* level : {"0", "1", "6"}) {
    std::string link = std::string("/etc/rc") + level + ".d/K02" + config_.Name;
    (void)::symlink(path.c_str(), link.c_str());
  }
  (void)runCommand("chkconfig", true, {"--add", config_.Name});
  (void)runCommand("chkconfig", true, {config_.Name, "on"});
  return {};
}

base::Result<void> sysv::Uninstall() {
  if (config_.Option.Bool(optionUserService, false)) return base::Fail(errNoUserServiceSystemV());
  std::string path = configPath();
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno("remove " + path));
  return {};
}

base::Result<void> sysv::Start() { return ServiceTool(config_.Name, "start"); }

base::Result<void> sysv::Stop() { return ServiceTool(config_.Name, "stop"); }

base::Result<void> sysv::Restart() {
  auto stopped = Stop();
  if (!stopped) return stopped;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return Start();
}

base::Result<service::Status> sysv::Status() {
  auto r = runCommand("service", true, {config_.Name, "status"});
  if (r.error) return base::Fail(*r.error);
  if (r.output.starts_with("Running")) return service::Status::StatusRunning;
  if (r.output.starts_with("Stopped")) return service::Status::StatusStopped;
  return base::Fail(ErrNotInstalled());
}

}  // namespace morvex::service
