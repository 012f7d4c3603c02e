#include "agent/util/powerutil/powerutil.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/util/core/util.h"

namespace morvex::powerutil {

void Shutdown(bool reboot) {
  std::string mode = reboot ? "reboot" : "powerdown";
  std::string command = reboot ? "shutdown -r now" : "shutdown -h now";
  log::GetLogger().Infof("{}......", mode);
  std::thread([mode = std::move(mode), command = std::move(command)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    util::ExeResult result = util::ExeCmdWithContext(base::Context(), command);
    if (result.err) return;
    metrics::GetShutDownFailedEvent({"mode", mode, "error", result.err.error().Message(), "stdout",
                                     result.stdoutText, "stderr", result.stderrText})
        .ReportEvent();
  }).detach();
}

}  // namespace morvex::powerutil
