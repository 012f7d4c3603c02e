#include "service/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "common/pathutil/pathutil.h"
#include "service/detect.h"
#include "service/variants.h"

namespace morvex::service {
namespace {

struct Registry {
  std::mutex mu;
  bool chosen = false;
  std::vector<std::shared_ptr<const System>> systems;
  std::shared_ptr<const System> system;
};

Registry& registry() {
  static Registry r;
  return r;
}

void ChooseLocked(Registry& r, std::vector<std::shared_ptr<const System>> systems) {
  r.systems = std::move(systems);
  r.system = nullptr;
  for (const auto& s : r.systems) {
    if (s->Detect()) {
      r.system = s;
      break;
    }
  }
  r.chosen = true;
}

Registry& chosenRegistry() {
  Registry& r = registry();
  if (!r.chosen) ChooseLocked(r, LinuxSystems());
  return r;
}

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::string KeyValue::String(std::string_view name, const std::string& def) const {
  auto it = find(std::string(name));
  if (it == end()) return def;
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  if (const auto* p = std::any_cast<const char*>(&it->second)) return *p != nullptr ? *p : def;
  return def;
}

bool KeyValue::Bool(std::string_view name, bool def) const {
  auto it = find(std::string(name));
  if (it == end()) return def;
  if (const auto* b = std::any_cast<bool>(&it->second)) return *b;
  return def;
}

int KeyValue::Int(std::string_view name, int def) const {
  auto it = find(std::string(name));
  if (it == end()) return def;
  if (const auto* n = std::any_cast<int>(&it->second)) return *n;
  return def;
}

std::function<void()> KeyValue::FuncSingle(std::string_view name) const {
  auto it = find(std::string(name));
  if (it == end()) return {};
  if (const auto* f = std::any_cast<std::function<void()>>(&it->second)) return *f;
  if (const auto* f = std::any_cast<void (*)()>(&it->second)) return *f;
  return {};
}

base::Result<std::string> Config::execPath() const {
  if (!Executable.empty()) {
    if (Executable[0] == '/') return pathutil::Clean(Executable);
    char buf[4096];
    if (::getcwd(buf, sizeof(buf)) == nullptr) return base::Fail(base::Error::FromErrno("getwd"));
    return pathutil::Join(buf, Executable);
  }
  return pathutil::ExecutablePath();
}

const base::Error& ErrNameFieldRequired() {
  static const base::Error e("Config.Name field is required.");
  return e;
}
const base::Error& ErrNoServiceSystemDetected() {
  static const base::Error e("No service system detected.");
  return e;
}
const base::Error& ErrNotInstalled() {
  static const base::Error e("the service is not installed");
  return e;
}
const base::Error& errNoUserServiceSystemV() {
  static const base::Error e("User services are not supported on SystemV.");
  return e;
}
const base::Error& errNoUserServiceUpstart() {
  static const base::Error e("User services are not supported on Upstart.");
  return e;
}

void ChooseSystem(std::vector<std::shared_ptr<const System>> systems) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  ChooseLocked(r, std::move(systems));
}

std::shared_ptr<const System> ChosenSystem() {
  std::lock_guard lock(registry().mu);
  return chosenRegistry().system;
}

std::vector<std::shared_ptr<const System>> AvailableSystems() {
  std::lock_guard lock(registry().mu);
  return chosenRegistry().systems;
}

base::Result<std::unique_ptr<Service>> New(Interface& i, const Config& c) {
  if (c.Name.empty()) return base::Fail(ErrNameFieldRequired());
  auto system = ChosenSystem();
  if (system == nullptr) return base::Fail(ErrNoServiceSystemDetected());
  return system->New(i, c);
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockTerminationSignals() {
  sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// --- what the variants share ---

base::Result<std::shared_ptr<service::Logger>> serviceBase::Logger(base::Chan<base::Error>* errs) {
  auto system = ChosenSystem();
  if (system != nullptr && system->Interactive()) return ConsoleLogger();
  return SystemLogger(errs);
}

base::Result<std::shared_ptr<service::Logger>> serviceBase::SystemLogger(
    base::Chan<base::Error>* errs) {
  return NewSysLogger(config_.Name, errs);
}

std::string serviceBase::String() const {
  return config_.DisplayName.empty() ? config_.Name : config_.DisplayName;
}

base::Result<void> serviceBase::Run() {
  // Blocked before Start, so the threads Start creates inherit the mask and the signals
  // reach only the wait below. A signal that comes while Start runs is taken by the wait.
  sigset_t set = TerminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto started = i_.Start(*this);
  if (!started) return started;

  if (auto wait = config_.Option.FuncSingle(optionRunWait)) {
    // The caller's own wait: the termination signals keep their default effect.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    wait();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  } else {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
  }
  // From here on the signals stay blocked: those arriving during or after Stop are absorbed.
  return i_.Stop(*this);
}

TemplateData ConfigData(const Config& c) {
  return {
      {"Name", c.Name},
      {"DisplayName", c.DisplayName},
      {"Description", c.Description},
      {"UserName", c.UserName},
      {"Arguments", c.Arguments},
      {"Executable", c.Executable},
      {"Dependencies", c.Dependencies},
      {"WorkingDirectory", c.WorkingDirectory},
      {"ChRoot", c.ChRoot},
  };
}

base::Result<std::string> Render(std::string_view text, const TemplateData& data) {
  auto t = Template::Parse(text, tf());
  if (!t) return base::Fail(t.error());
  return t->Execute(data);
}

}  // namespace morvex::service
