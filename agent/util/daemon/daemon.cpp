#include "agent/util/daemon/daemon.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/context.h"
#include "base/executil.h"
#include "common/pathutil/pathutil.h"
#include "common/util/systemdutil/systemdutil.h"

namespace morvex::daemon {
namespace {

constexpr auto kUnitCallTimeout = std::chrono::seconds(1);

std::mutex& ProbeMu() {
  static std::mutex mu;
  return mu;
}
std::function<bool()>& Probe() {
  static std::function<bool()> probe;
  return probe;
}

bool RunningSystemd() {
  std::function<bool()> probe;
  {
    std::lock_guard lock(ProbeMu());
    probe = Probe();
  }
  return probe ? probe() : systemdutil::IsRunningSystemd();
}

}  // namespace

base::Error Daemonize() {
  auto self = pathutil::ExecutablePath();
  if (!self) return self.error();
  // Kept alive on purpose: the child is released, never waited for nor killed.
  auto* child = new executil::Cmd(executil::Command(*self));
  child->Setpgid = true;
  if (auto started = child->Start(); !started) {
    base::Error err = started.error();
    delete child;
    return err;
  }
  std::cout.flush();
  std::cerr.flush();
  std::exit(0);
}

void OperatePellonDaemon(const log::FieldLogger& logger, flagging::PlainValue value) {
  const bool* on = std::get_if<bool>(&value);
  if (on == nullptr || !RunningSystemd()) return;
  base::Context ctx = base::Context::WithTimeout(kUnitCallTimeout);
  if (*on) {
    auto result = systemdutil::StartUnit(ctx, kPellonDaemonUnit);
    if (!result) {
      logger.WithError(result.error()).Errorf("Start {} unit failed", kPellonDaemonUnit);
    } else {
      logger.Infof("Start {} unit: {}", kPellonDaemonUnit, *result);
    }
  } else {
    auto result = systemdutil::StopUnit(ctx, kPellonDaemonUnit);
    if (!result) {
      logger.WithError(result.error()).Errorf("Stop {} unit failed", kPellonDaemonUnit);
    } else {
      logger.Infof("Stop {} unit: {}", kPellonDaemonUnit, *result);
    }
  }
}

namespace internal {

void SetIsRunningSystemdForTest(std::function<bool()> probe) {
  std::lock_guard lock(ProbeMu());
  Probe() = std::move(probe);
}

}  // namespace internal

}  // namespace morvex::daemon
