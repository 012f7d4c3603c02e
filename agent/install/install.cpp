#include "agent/install/install.h"

#include <memory>

namespace morvex::install {
namespace {

constexpr std::string_view kAgentSystemdScript =
    "[Unit]\n"
    "Description={{.Description}}\n"
    "ConditionFileIsExecutable={{.Path|cmdEscape}}\n"
    "{{range $i, $dep := .Dependencies}} \n"
    "{{$dep}} {{end}}\n"
    "\n"
    "[Service]\n"
    "StandardOutput=journal+console\n"
    "StandardError=journal+console\n"
    "StartLimitInterval=3600\n"
    "StartLimitBurst=10\n"
    "ExecStart={{.Path|cmdEscape}}{{range .Arguments}} {{.|cmd}}{{end}}\n"
    "{{if .ChRoot}}RootDirectory={{.ChRoot|cmd}}{{end}}\n"
    "{{if .WorkingDirectory}}WorkingDirectory={{.WorkingDirectory|cmdEscape}}{{end}}\n"
    "{{if .UserName}}User={{.UserName}}{{end}}\n"
    "{{if .ReloadSignal}}ExecReload=/bin/kill -{{.ReloadSignal}} \"$MAINPID\"{{end}}\n"
    "{{if .PIDFile}}PIDFile={{.PIDFile|cmd}}{{end}}\n"
    "{{if and .LogOutput .HasOutputFileSupport -}}\n"
    "StandardOutput=file:/var/log/{{.Name}}.out\n"
    "StandardError=file:/var/log/{{.Name}}.err\n"
    "{{- end}}\n"
    "{{if gt .LimitNOFILE -1 }}LimitNOFILE={{.LimitNOFILE}}{{end}}\n"
    "{{if .Restart}}Restart={{.Restart}}{{end}}\n"
    "{{if .SuccessExitStatus}}SuccessExitStatus={{.SuccessExitStatus}}{{end}}\n"
    "RestartSec=120\n"
    "EnvironmentFile=-/etc/sysconfig/{{.Name}}\n"
    "KillMode=process\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Indented with tabs.
constexpr std::string_view kAgentSysvScript = R"(#!/bin/sh
# For RedHat and cousins:
# chkconfig: 2345 50 02
# description: {{.Description}}
# processname: {{.Path}}

### BEGIN INIT INFO
# Provides:          {{.Path}}
# Required-Start:    $local_fs $network $named $remote_fs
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

}  // namespace

std::string_view AgentSystemdScript() { return kAgentSystemdScript; }

std::string_view AgentSysvScript() { return kAgentSysvScript; }

service::Config ServiceConfig(bool systemdLinux) {
  service::Config c;
  c.DisplayName = "Morvex Pellon Service";
  c.Description = "Morvex Pellon";
  if (systemdLinux) {
    c.Name = "morvex";
    c.Dependencies = {"After=network-online.target", "Wants=network-online.target"};
    c.Option[std::string(service::optionSystemdScript)] = std::string(kAgentSystemdScript);
    c.Option[std::string(service::optionRestart)] = std::string("on-failure");
    c.Option[std::string(service::optionLogOutput)] = false;
  } else {
    c.Name = "morvex-service";
    c.Option[std::string(service::optionSysvScript)] = std::string(kAgentSysvScript);
    c.Option[std::string(service::optionLogOutput)] = true;
  }
  return c;
}

base::Result<void> RunServiceAction(std::string_view action, service::Interface& program,
                                    bool systemdLinux, std::ostream& out) {
  struct Action {
    std::string_view flag;
    base::Result<void> (service::Service::*op)();
    std::string_view ok;
    std::string_view failed;
  };
  static constexpr Action kActions[] = {
      {"stop", &service::Service::Stop, "stop pellon ok", "stop pellon failed"},
      {"remove", &service::Service::Uninstall, "uninstall pellon ok", "uninstall pellon failed"},
      {"install", &service::Service::Install, "install pellon ok", "install pellon failed"},
      {"start", &service::Service::Start, "start pellon ok", "start pellon failed"},
  };
  const Action* chosen = nullptr;
  for (const auto& a : kActions) {
    if (a.flag == action) chosen = &a;
  }
  if (chosen == nullptr && action != "run") {
    return base::Fail(base::Errorf("unknown service action \"{}\"", action));
  }

  service::Config config = ServiceConfig(systemdLinux);
  auto svc = service::New(program, config);
  if (!svc) {
    return base::Fail(base::Error("new service error " + svc.error().Message(), svc.error()));
  }
  if (chosen == nullptr) return (*svc)->Run();

  auto done = ((**svc).*(chosen->op))();
  if (!done) return base::Fail(base::Wrapf(done.error(), "{}", chosen->failed));
  out << chosen->ok << '\n';
  out.flush();
  return {};
}

}  // namespace morvex::install
