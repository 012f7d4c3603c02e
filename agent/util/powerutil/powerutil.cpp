#include "agent/util/powerutil/powerutil.h"

#include <chrono>
#include <string>
#include <thread>

#include "base/wraptask.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/core/util.h"

namespace morvex::powerutil {
namespace {

void ReportFailure(const std::string& mode, const std::string& error,
                   const std::string& stdoutText = "", const std::string& stderrText = "") {
  metrics::GetShutDownFailedEvent(
      {"mode", mode, "error", error, "stdout", stdoutText, "stderr", stderrText})
      .ReportEvent();
}

}  // namespace

void Shutdown(bool reboot) {
  std::string mode = reboot ? "reboot" : "powerdown";
  std::string command = reboot ? "shutdown -r now" : "shutdown -h now";
  log::GetLogger().Infof("{}......", mode);
  auto started = base::StartWithDefaultPanicHandler([mode, command = std::move(command)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    util::ExeResult result = util::ExeCmdWithContext(base::Context(), command);
    if (result.err) return;
    ReportFailure(mode, result.err.error().Message(), result.stdoutText, result.stderrText);
  });
  if (!started) {
    log::GetLogger().WithError(started.error()).Errorf("{} failed", mode);
    ReportFailure(mode, started.error().Message());
  }
}

}  // namespace morvex::powerutil
