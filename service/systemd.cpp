#include <pwd.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/atomic_file.h"
#include "common/pathutil/pathutil.h"
#include "service/run_command.h"
#include "service/variants.h"

namespace morvex::service {
namespace {

constexpr std::string_view kSystemdScript =
    "[Unit]\n"
    "Description={{.Description}}\n"
    "ConditionFileIsExecutable={{.Path|cmdEscape}}\n"
    "{{range $i, $dep := .Dependencies}} \n"
    "{{$dep}} {{end}}\n"
    "\n"
    "[Service]\n"
    "StartLimitInterval=5\n"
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
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

base::Result<std::string> HomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "user: lookup of the current user"));
  if (found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return base::Fail(base::Error("user: the current user has no home directory"));
  }
  return std::string(pw.pw_dir);
}

base::Result<void> MakeDirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::Errorf("mkdir {}: not a directory", path));
  }
  std::string parent = pathutil::Dir(path);
  if (parent != path) {
    auto r = MakeDirAll(parent);
    if (!r) return r;
  }
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno("mkdir " + path));
  }
  return {};
}

base::Result<void> Systemctl(std::vector<std::string> args) {
  auto r = runCommand("systemctl", false, args);
  if (r.error) return base::Fail(*r.error);
  return {};
}

}  // namespace

std::string_view systemdScript() { return kSystemdScript; }

base::Result<std::string> systemd::configPath() const {
  if (!config_.Option.Bool(optionUserService, false)) {
    return "/etc/systemd/system/" + config_.Name + ".service";
  }
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  std::string dir = pathutil::Join(*home, ".config/systemd/user");
  auto made = MakeDirAll(dir);
  if (!made) return base::Fail(made.error());
  return pathutil::Join(dir, config_.Name + ".service");
}

bool systemd::hasOutputFileSupport() const {
  auto r = runCommand("systemctl", true, {"--version"});
  if (r.error) return true;
  static const RE2 pattern("systemd ([0-9]+)");
  std::string digits;
  if (!RE2::PartialMatch(r.output, pattern, &digits)) return true;
  int64_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (ec != std::errc() || end != digits.data() + digits.size()) return true;
  return version >= 236;
}

base::Result<std::string> systemd::Render() const {
  auto path = config_.execPath();
  if (!path) return base::Fail(path.error());
  TemplateData data = ConfigData(config_);
  data["Path"] = *path;
  data["HasOutputFileSupport"] = hasOutputFileSupport();
  data["ReloadSignal"] = config_.Option.String(optionReloadSignal, "");
  data["PIDFile"] = config_.Option.String(optionPIDFile, "");
  data["LimitNOFILE"] = static_cast<int64_t>(config_.Option.Int(optionLimitNOFILE, -1));
  data["Restart"] = config_.Option.String(optionRestart, "always");
  data["SuccessExitStatus"] = config_.Option.String(optionSuccessExitStatus, "");
  data["LogOutput"] = config_.Option.Bool(optionLogOutput, false);
  std::string text = config_.Option.String(optionSystemdScript, "");
  return service::Render(text.empty() ? kSystemdScript : std::string_view(text), data);
}

base::Result<void> systemd::Install() {
  auto path = configPath();
  if (!path) return base::Fail(path.error());
  if (PathExists(*path)) return base::Fail(base::Errorf("Init already exists: {}", *path));
  auto unit = Render();
  if (!unit) return base::Fail(unit.error());
  auto written = base::ReplaceFile(*path, *unit, base::FileMode{0644, {}});
  if (!written) return written;

  bool user = config_.Option.Bool(optionUserService, false);
  auto reloaded = user ? Systemctl({"daemon-reload", "--user"}) : Systemctl({"daemon-reload"});
  if (!reloaded) return reloaded;
  return user ? Systemctl({"enable", "--user", unitName()}) : Systemctl({"enable", unitName()});
}

base::Result<void> systemd::Uninstall() {
  bool user = config_.Option.Bool(optionUserService, false);
  auto disabled =
      user ? Systemctl({"disable", "--user", unitName()}) : Systemctl({"disable", unitName()});
  if (!disabled) return disabled;
  auto path = configPath();
  if (!path) return base::Fail(path.error());
  if (::unlink(path->c_str()) != 0) return base::Fail(base::Error::FromErrno("remove " + *path));
  return {};
}

base::Result<void> systemd::Start() { return Systemctl({"start", unitName()}); }

base::Result<void> systemd::Stop() { return Systemctl({"stop", unitName()}); }

base::Result<void> systemd::Restart() { return Systemctl({"restart", unitName()}); }

base::Result<service::Status> systemd::Status() {
  auto r = runCommand("systemctl", true, {"is-active", config_.Name});
  if (r.exitStatus == 0 && r.error) return base::Fail(*r.error);
  const std::string& out = r.output;
  if (out.starts_with("active")) return service::Status::StatusRunning;
  if (out.starts_with("inactive")) return service::Status::StatusStopped;
  if (out.starts_with("activating")) return service::Status::StatusRunning;
  if (out.starts_with("failed")) return base::Fail(base::Error("service in failed state"));
  return base::Fail(ErrNotInstalled());
}

}  // namespace morvex::service
