// Package service: installs the program as a system service under the machine's init
// system (systemd, upstart or SysV init scripts), controls that service through the init
// system's own tools, and runs the program as the service (start the work, wait for a
// termination signal, stop the work). Depends on base, common/pathutil and the process
// runner base/executil (itself on base only); nothing else of the agent.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "service/logger.h"

namespace morvex::service {

// Further settings of a Config by key. A key counts only when its value has the type the
// reader expects (text: std::string or const char*; switch: bool; integer: int; function:
// std::function<void()>); a value of another type counts as absent.
class KeyValue : public std::unordered_map<std::string, std::any> {
 public:
  using std::unordered_map<std::string, std::any>::unordered_map;

  // The value of `name` when it is of the expected type, else `def`.
  std::string String(std::string_view name, const std::string& def) const;
  bool Bool(std::string_view name, bool def) const;
  int Int(std::string_view name, int def) const;
  // The function held under `name`, or an empty function.
  std::function<void()> FuncSingle(std::string_view name) const;
};

// Option keys.
inline constexpr std::string_view optionSystemdScript = "SystemdScript";
inline constexpr std::string_view optionUpstartScript = "UpstartScript";
inline constexpr std::string_view optionSysvScript = "SysvScript";
inline constexpr std::string_view optionUserService = "UserService";
inline constexpr std::string_view optionRestart = "Restart";
inline constexpr std::string_view optionReloadSignal = "ReloadSignal";
inline constexpr std::string_view optionPIDFile = "PIDFile";
inline constexpr std::string_view optionLimitNOFILE = "LimitNOFILE";
inline constexpr std::string_view optionSuccessExitStatus = "SuccessExitStatus";
inline constexpr std::string_view optionLogOutput = "LogOutput";
inline constexpr std::string_view optionRunWait = "RunWait";

// The description of one service. A Service keeps a reference to the Config it was made
// with: the Config must outlive it.
struct Config {
  std::string Name;  // unit, job and script file names, system-log tag; required
  std::string DisplayName;
  std::string Description;
  std::string UserName;
  std::vector<std::string> Arguments;
  std::string Executable;                 // empty: the running program itself
  std::vector<std::string> Dependencies;  // raw lines for a systemd unit's [Unit] section
  std::string WorkingDirectory;
  std::string ChRoot;
  KeyValue Option;

  // The absolute form of Executable (against the working directory) when it is set, else
  // the path of the running program.
  base::Result<std::string> execPath() const;
};

// The state of an installed service.
enum class Status : uint8_t {
  StatusUnknown = 0,
  StatusRunning = 1,
  StatusStopped = 2,
};

class Service;

// The work the service runs. Start starts it and returns promptly; Stop stops it.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual base::Result<void> Start(Service& s) = 0;
  virtual base::Result<void> Stop(Service& s) = 0;
};

// One installable service of one init-system family.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<void> Install() = 0;
  // The console logger when the process runs outside the init system's control, else the
  // system logger. Failed sends also go to `errs` when it is given.
  virtual base::Result<std::shared_ptr<service::Logger>> Logger(base::Chan<base::Error>* errs) = 0;
  // "linux-systemd", "linux-upstart" or "unix-systemv".
  virtual std::string Platform() const = 0;
  virtual base::Result<void> Restart() = 0;
  // Starts the work, waits for SIGTERM or SIGINT (or the RunWait option), stops the work
  // and returns Stop's result. A failing Start is returned at once.
  virtual base::Result<void> Run() = 0;
  virtual base::Result<void> Start() = 0;
  // The state; an error means StatusUnknown.
  virtual base::Result<service::Status> Status() = 0;
  virtual base::Result<void> Stop() = 0;
  // DisplayName when set, else Name.
  virtual std::string String() const = 0;
  virtual base::Result<std::shared_ptr<service::Logger>> SystemLogger(
      base::Chan<base::Error>* errs) = 0;
  virtual base::Result<void> Uninstall() = 0;
};

// One init-system family.
class System {
 public:
  virtual ~System() = default;
  // Is this family in charge on this machine?
  virtual bool Detect() const = 0;
  // Does the process run outside the init system's control?
  virtual bool Interactive() const = 0;
  virtual base::Result<std::unique_ptr<Service>> New(Interface& i, const Config& c) const = 0;
  virtual std::string String() const = 0;
};

// A family made of its name and three functions.
class linuxSystemService final : public System {
 public:
  using NewFunc = std::function<std::unique_ptr<Service>(Interface& i, const std::string& platform,
                                                         const Config& c)>;
  linuxSystemService(std::string name, std::function<bool()> detect,
                     std::function<bool()> interactive, NewFunc make)
      : name_(std::move(name)),
        detect_(std::move(detect)),
        interactive_(std::move(interactive)),
        new_(std::move(make)) {}

  bool Detect() const override { return detect_(); }
  bool Interactive() const override { return interactive_(); }
  base::Result<std::unique_ptr<Service>> New(Interface& i, const Config& c) const override {
    return new_(i, name_, c);
  }
  std::string String() const override { return name_; }

 private:
  std::string name_;
  std::function<bool()> detect_;
  std::function<bool()> interactive_;
  NewFunc new_;
};

// The fixed places the detection looks at, so tests can point them elsewhere.
struct Probes {
  std::string systemdRunDir = "/run/systemd/system";
  std::string proc1Comm = "/proc/1/comm";
  std::string upstartUdevBridge = "/sbin/upstart-udev-bridge";
  std::string initctl = "/sbin/initctl";
  std::string cgroupFile = "/proc/1/cgroup";
};

// The three families, in the order they are tried: "linux-systemd", "linux-upstart",
// "unix-systemv" (the last one always detects).
std::vector<std::shared_ptr<const System>> LinuxSystems(const Probes& probes = {});

// Records `systems` as the registry and chooses the first whose Detect answers true (or
// none). Without a call, the first use of New, ChosenSystem or AvailableSystems chooses
// among LinuxSystems(); the choice then holds for the life of the process.
void ChooseSystem(std::vector<std::shared_ptr<const System>> systems);
// The chosen family, or nullptr.
std::shared_ptr<const System> ChosenSystem();
std::vector<std::shared_ptr<const System>> AvailableSystems();

// A service of the chosen family for `i` and `c`; both must outlive it.
base::Result<std::unique_ptr<Service>> New(Interface& i, const Config& c);

// The termination signals SIGTERM and SIGINT: who blocks them, and when.
// - Only the service mode blocks them. The agent's run action (startup::RunServiceAction)
//   calls BlockTerminationSignals on the main thread before it creates the program, while
//   the process has no other thread: main starts none before it (the crash guard only
//   installs handlers, and the logger starts a thread only when a written line rotates its
//   file, which the run mode does not do before that call). Every thread started later
//   inherits the blocked mask, so the signals reach only Run's wait.
// - Run blocks them as well before Start, on its calling thread, for a caller that has not;
//   it waits for them with sigwait (the RunWait option's wait instead has them unblocked, so
//   they keep their default effect during it) and leaves them blocked, so those that come
//   during or after Stop are absorbed.
// - Every other mode (install, start, stop, remove, register, the version and help pages,
//   daemon mode) blocks nothing: the signals keep their default effect.
// UnblockTerminationSignals undoes the block on the calling thread.
void BlockTerminationSignals();
void UnblockTerminationSignals();

const base::Error& ErrNameFieldRequired();        // "Config.Name field is required."
const base::Error& ErrNoServiceSystemDetected();  // "No service system detected."
const base::Error& ErrNotInstalled();             // "the service is not installed"
const base::Error& errNoUserServiceSystemV();     // "User services are not supported on SystemV."
const base::Error& errNoUserServiceUpstart();     // "User services are not supported on Upstart."

}  // namespace morvex::service
