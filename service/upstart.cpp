#include <re2/re2.h>
#include <unistd.h>

#include <charconv>

#include "base/atomic_file.h"
#include "service/run_command.h"
#include "service/variants.h"

namespace morvex::service {
namespace {

constexpr std::string_view kUpstartScript =
    "# {{.Description}}\n"
    "\n"
    "{{if .DisplayName}}description    \"{{.DisplayName}}\"{{end}}\n"
    "\n"
    "{{if .HasKillStanza}}kill signal INT{{end}}\n"
    "{{if .ChRoot}}chroot {{.ChRoot}}{{end}}\n"
    "{{if .WorkingDirectory}}chdir {{.WorkingDirectory}}{{end}}\n"
    "start on filesystem or runlevel [2345]\n"
    "stop on runlevel [!2345]\n"
    "\n"
    "{{if and .UserName .HasSetUIDStanza}}setuid {{.UserName}}{{end}}\n"
    "\n"
    "respawn\n"
    "respawn limit 3 120\n"
    "umask 022\n"
    "\n"
    "console none\n"
    "\n"
    "pre-start script\n"
    "    test -x {{.Path}} || { stop; exit 0; }\n"
    "end script\n"
    "\n"
    "# Start\n"
    "script\n"
    "\t{{if .LogOutput}}\n"
    "\tstdout_log=\"/var/log/{{.Name}}.out\"\n"
    "\tstderr_log=\"/var/log/{{.Name}}.err\"\n"
    "\t{{end}}\n"
    "\t\n"
    "\tif [ -f \"/etc/sysconfig/{{.Name}}\" ]; then\n"
    "\t\tset -a\n"
    "\t\tsource /etc/sysconfig/{{.Name}}\n"
    "\t\tset +a\n"
    "\tfi\n"
    "\n"
    "\texec {{if and .UserName (not .HasSetUIDStanza)}}sudo -E -u {{.UserName}} {{end}}"
    "{{.Path}}{{range .Arguments}} {{.|cmd}}{{end}}"
    "{{if .LogOutput}} >> $stdout_log 2>> $stderr_log{{end}}\n"
    "end script\n";

// a > b, place by place.
bool VersionGreater(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

base::Result<void> Initctl(const char* action, const std::string& name) {
  auto r = runCommand("initctl", false, {action, name});
  if (r.error) return base::Fail(*r.error);
  return {};
}

}  // namespace

std::string_view upstartScript() { return kUpstartScript; }

std::optional<std::array<int, 3>> getUpstartVersion(const std::string& initctl) {
  auto r = runCommand(initctl, true, {"--version"});
  if (r.error) return std::nullopt;
  static const RE2 pattern(R"(initctl \(upstart (\d+.\d+.\d+)\))");
  std::string group;
  if (!RE2::PartialMatch(r.output, pattern, &group)) return std::nullopt;
  std::array<int, 3> version{0, 0, 0};
  size_t place = 0, start = 0;
  for (;;) {
    size_t dot = group.find('.', start);
    std::string piece = group.substr(start, dot == std::string::npos ? dot : dot - start);
    if (place >= version.size()) return std::nullopt;
    int n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) {
      return std::nullopt;
    }
    version[place++] = n;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return version;
}

bool upstart::hasKillStanza() const {
  auto v = getUpstartVersion(initctl_);
  return !v || VersionGreater(*v, {0, 6, 5});
}

bool upstart::hasSetUIDStanza() const {
  auto v = getUpstartVersion(initctl_);
  return !v || VersionGreater(*v, {1, 4, 0});
}

base::Result<std::string> upstart::Render() const {
  auto path = config_.execPath();
  if (!path) return base::Fail(path.error());
  TemplateData data = ConfigData(config_);
  data["Path"] = *path;
  data["HasKillStanza"] = hasKillStanza();
  data["HasSetUIDStanza"] = hasSetUIDStanza();
  data["LogOutput"] = config_.Option.Bool(optionLogOutput, false);
  std::string text = config_.Option.String(optionUpstartScript, "");
  return service::Render(text.empty() ? kUpstartScript : std::string_view(text), data);
}

base::Result<void> upstart::Install() {
  if (config_.Option.Bool(optionUserService, false)) return base::Fail(errNoUserServiceUpstart());
  std::string path = configPath();
  if (PathExists(path)) return base::Fail(base::Errorf("Init already exists: {}", path));
  auto job = Render();
  if (!job) return base::Fail(job.error());
  return base::ReplaceFile(path, *job, base::FileMode{0644, {}});
}

base::Result<void> upstart::Uninstall() {
  if (config_.Option.Bool(optionUserService, false)) return base::Fail(errNoUserServiceUpstart());
  std::string path = configPath();
  if (::unlink(path.c_str()) != 0) return base::Fail(base::Error::FromErrno("remove " + path));
  return {};
}

base::Result<void> upstart::Start() { return Initctl("start", config_.Name); }

base::Result<void> upstart::Stop() { return Initctl("stop", config_.Name); }

base::Result<void> upstart::Restart() { return Initctl("restart", config_.Name); }

base::Result<service::Status> upstart::Status() {
  auto r = runCommand("initctl", true, {"status", config_.Name});
  if (r.exitStatus == 0 && r.error) return base::Fail(*r.error);
  if (r.output.starts_with(config_.Name + " start/running")) {
    return service::Status::StatusRunning;
  }
  if (r.output.starts_with(config_.Name + " stop/waiting")) {
    return service::Status::StatusStopped;
  }
  return base::Fail(ErrNotInstalled());
}

}  // namespace morvex::service
