#include "agent/util/daemon/daemon.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "base/context.h"
#include "base/executil.h"
#include "base/wraptask.h"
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
  const char* verb = *on ? "Start" : "Stop";
  base::Context ctx = base::Context::WithTimeout(kUnitCallTimeout);
  auto job = *on ? systemdutil::QueueStartUnit(ctx, kPellonDaemonUnit)
                 : systemdutil::QueueStopUnit(ctx, kPellonDaemonUnit);
  if (!job) {
    logger.WithError(job.error()).Errorf("{} {} unit failed", verb, kPellonDaemonUnit);
    return;
  }
  // This runs under the configuration's locks: the job's end is awaited on a task of its
  // own (bounded by the job wait limit), so no reader of the configuration waits for it.
  auto await = [entry = logger.WithFields({}), verb, job = std::move(*job)] {
    auto result = job.Wait();
    if (!result) {
      entry.WithError(result.error()).Errorf("{} {} unit failed", verb, kPellonDaemonUnit);
    } else {
      entry.Infof("{} {} unit: {}", verb, kPellonDaemonUnit, *result);
    }
  };
  if (auto started = base::StartWithDefaultPanicHandler(await); !started) {
    logger.WithError(started.error()).Errorf("{} {} unit failed", verb, kPellonDaemonUnit);
  }
}

namespace internal {

void SetIsRunningSystemdForTest(std::function<bool()> probe) {
  std::lock_guard lock(ProbeMu());
  Probe() = std::move(probe);
}

}  // namespace internal

}  // namespace morvex::daemon
