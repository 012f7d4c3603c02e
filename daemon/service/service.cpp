#include "daemon/service/service.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "daemon/utils/shell.h"

namespace morvex::daemon {
namespace {

base::Error SystemError(std::string_view prefix, int err) {
  return base::Error(std::string(prefix) + base::ErrnoText(err) + " (os error " +
                     std::to_string(err) + ")");
}

// Success on exit status 0; else the command's standard error (maybe empty), or the
// system's text when it could not be started.
ServiceResult run_command(const std::string& commandLine) {
  auto run = run_shell(commandLine);
  if (!run) return base::Fail(base::Error(system_error_text(run.error())));
  if (!run->succeeded) return base::Fail(base::Error(run->text));
  return {};
}

ServiceResult write_file(const std::string& path, std::string_view content, mode_t mode) {
  auto written = base::ReplaceFile(path, content, base::FileMode{mode, std::nullopt});
  if (!written) {
    return base::Fail(
        base::Error("Failed to write " + path + ": " + system_error_text(written.error())));
  }
  return {};
}

ServiceResult delete_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return base::Fail(SystemError("Failed to delete " + path + ": ", errno));
  return {};
}

std::string service_command_path() {
  std::string path = which_path("service");
  return path.empty() ? "service" : path;
}

// The SysV start and stop: the service command found on PATH, then /sbin/service.
ServiceResult sysv_action(const std::string& name, const std::string& action) {
  if (run_command(service_command_path() + " " + name + " " + action)) return {};
  return run_command("/sbin/service " + name + " " + action);
}

std::string Padded(std::string word) {
  word.resize(16, ' ');
  return word;
}

}  // namespace

std::string system_error_text(const base::Error& err) {
  int n = err.Errno();
  if (n == 0) return err.Message();
  return base::ErrnoText(n) + " (os error " + std::to_string(n) + ")";
}

base::Result<std::string> current_exe_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Fail(SystemError("Failed to read /proc/self/exe: ", errno));
  if (n > PATH_MAX) return base::Fail(SystemError("Failed to read /proc/self/exe: ", ENAMETOOLONG));
  std::string path(buf, static_cast<size_t>(n));
  if (!utf8::IsValid(path)) {
    return base::Fail(base::Error("Failed to read /proc/self/exe: not valid UTF-8"));
  }
  return path;
}

std::string systemd_unit(const ServiceRecord& record, const std::string& exePath) {
  return "\n[Unit]\nDescription=" + record.name + "\n\n[Service]\nExecStart=" + exePath +
         "\nRestart=on-failure\nRestartSec=1min\nStartLimitInterval=36000\nStartLimitBurst=5\n"
         "\n[Install]\nWantedBy=multi-user.target";
}

std::string upstart_job(const ServiceRecord& record, const std::string& exePath) {
  return "\n" + Padded("description") + record.name + "\n" + Padded("author") +
         "\"morvex\"\nstart on runlevel [2345]\nstop on runlevel [016]\nrespawn\n"
         "respawn limit 5 60\nexec " +
         exePath + "  >> /var/log/" + record.name + ".log 2>> /var/log/" + record.name + ".err";
}

std::string sysv_script(const ServiceRecord& record, const std::string& exePath) {
  // The lines as they stand after the common eight-blank indent.
  const std::string body = R"SH(#! /bin/sh
#
# chkconfig: 2345 90 12
# description: morvex service daemon
#

# Source function library.
if [ -f /etc/rc.d/init.d/functions ]; then
    . /etc/rc.d/init.d/functions
fi

exec=")SH" + exePath + R"SH("
servname=")SH" + record.name +
                           R"SH("
proc=")SH" + record.name + R"SH("
pidfile="/var/run/$proc.pid"
lockfile="/var/lock/subsys/$proc"
stdoutlog="/var/log/$proc.log"
stderrlog="/var/log/$proc.err"

[ -d $(dirname $lockfile) ] || mkdir -p $(dirname $lockfile)

[ -e /etc/sysconfig/$proc ] && . /etc/sysconfig/$proc

start() {
    [ -x $exec ] || exit 5

    if [ -f $pidfile ]; then
        if ! [ -d "/proc/$(cat $pidfile)" ]; then
            rm -f $pidfile $lockfile
        fi
    fi

    if ! [ -f $pidfile ]; then
        printf "Starting $servname:\t"
        echo "$(date)" >> $stdoutlog
        $exec >> $stdoutlog 2>> $stderrlog &
        echo $! > $pidfile
        touch $lockfile
    else
        printf "$pidfile still exists...\n"
        exit 7
    fi
}

stop() {
    if is_running; then
        echo -n "Stopping $servname .."
        kill $(get_pid)
        for i in 1 2 3 4 5 6 7 8 9 10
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
            if [ -f $pidfile ]; then
                rm $pidfile
            fi
        fi
    else
        echo "Not running"
    fi
}

restart() {
    stop
    start
}

get_pid() {
    cat "$pidfile"
}

is_running() {
    [ -f "$pidfile" ] && ps $(get_pid) > /dev/null 2>&1
}

case "$1" in
    start)
        start
        ;;
    stop)
        stop
        ;;
    restart)
        restart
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
        echo $"Usage: $0 {start|stop|status|restart}"
        exit 2
        ;;
esac

exit $?
)SH";
  // A leading empty line, every further line indented by eight blanks (empty ones too),
  // and a last line of eight blanks without a line feed.
  const std::string indent(8, ' ');
  std::string script = "\n";
  size_t from = 0;
  while (from < body.size()) {
    size_t eol = body.find('\n', from);
    script += indent;
    script.append(body, from, eol - from + 1);
    from = eol + 1;
  }
  return script + indent;
}

ServiceResult SystemdService::install() {
  auto exe = current_exe_path();
  if (!exe) return base::Fail(exe.error());
  if (auto r = write_file(path(), systemd_unit(record_, *exe), 0644); !r) return r;
  if (auto r = run_command("systemctl daemon-reload"); !r) return r;
  return run_command("systemctl enable " + record_.name);
}

ServiceResult SystemdService::uninstall() {
  if (auto r = run_command("systemctl disable " + record_.name); !r) return r;
  if (auto r = run_command("systemctl daemon-reload"); !r) return r;
  return delete_file(path());
}

ServiceResult SystemdService::start() { return run_command("systemctl start " + record_.name); }
ServiceResult SystemdService::stop() { return run_command("systemctl stop " + record_.name); }

ServiceResult UpstartService::install() {
  auto exe = current_exe_path();
  if (!exe) return base::Fail(exe.error());
  return write_file(path(), upstart_job(record_, *exe), 0644);
}

ServiceResult UpstartService::uninstall() { return delete_file(path()); }
ServiceResult UpstartService::start() { return run_command("initctl start " + record_.name); }
ServiceResult UpstartService::stop() { return run_command("initctl stop " + record_.name); }

ServiceResult SysvService::install() {
  auto exe = current_exe_path();
  if (!exe) return base::Fail(exe.error());
  if (auto r = write_file(path(), sysv_script(record_, *exe), 0755); !r) return r;
  if (auto r = run_command("chmod 0755 " + path()); !r) return r;
  if (auto r = run_command("chkconfig --add " + record_.name); !r) return r;
  return run_command("chkconfig " + record_.name + " on");
}

ServiceResult SysvService::uninstall() { return delete_file(path()); }
ServiceResult SysvService::start() { return sysv_action(record_.name, "start"); }
ServiceResult SysvService::stop() { return sysv_action(record_.name, "stop"); }

base::Result<std::unique_ptr<DaemonService>> make_service(const std::string& name,
                                                          const std::string& displayName,
                                                          const std::string& description) {
  ServiceRecord record{name, displayName, description};
  if (is_systemd()) return std::make_unique<SystemdService>(std::move(record));
  if (is_sysvinit()) return std::make_unique<SysvService>(std::move(record));
  if (is_upstart()) return std::make_unique<UpstartService>(std::move(record));
  return base::Fail(base::Error("unknown linux"));
}

base::Result<void> dispatch_service(DaemonService& /*service*/, const ServiceMain& serviceMain) {
  auto cmdline = read_proc_cmdline(static_cast<uint32_t>(::getpid()));
  if (!cmdline) return base::Fail(cmdline.error());
  std::vector<std::string> arguments;
  size_t from = 0;
  while (from < cmdline->size()) {
    size_t end = cmdline->find('\0', from);
    if (end == std::string::npos) end = cmdline->size();
    arguments.emplace_back(*cmdline, from, end - from);
    from = end + 1;
  }
  return run_service(serviceMain, std::move(arguments));
}

base::Result<void> run_service(const ServiceMain& serviceMain, std::vector<std::string> arguments) {
  auto stop = std::make_shared<StopChan>(StopChan::kUnbounded);
  if (!set_ctrl_c_handler([stop] { stop->Send(kStopCode); })) {
    return base::Fail(base::Error("Failed to register Ctrl-C handler"));
  }
  serviceMain(stop, stop, std::move(arguments));
  return {};
}

}  // namespace morvex::daemon
