// Package checknet: the network diagnosis program run on the server's request with its
// latest result kept, the collection of the network configuration for a task, and the
// network-block note on the serial console when the heart-beat keeps failing. The program
// is the executable "sysinfo-gatherer" of the plug-in "VYQ-FYX-SysInfoGatherer"; only its
// exit code is used. Depends on base, common/log, common/networkcategory,
// common/serialport, common/requester and the agent's plug-in queries; never on the
// channels.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/log/log.h"

namespace morvex::checknet {

using NetcheckRequestType = std::string;
inline constexpr std::string_view kForceOnce = "forceOnce";

inline constexpr std::string_view kPluginName = "VYQ-FYX-SysInfoGatherer";
inline constexpr std::string_view kExecutableName = "sysinfo-gatherer";

// "Network category has not been detected".
const base::Error& ErrNetworkCategoryNotDetected();
// "Last invoke not finish".
const base::Error& ErrLastInvokeNotFinish();
// "Failed to find netcheck executable".
const base::Error& ErrNetcheckExecutableNotFound();

struct CheckReport {
  int Result = 0;  // the diagnosis program's exit code
  std::chrono::system_clock::time_point FinishedTime;
};

// The network category the server declared, else the one server discovery found.
class _NetworkCategoryCache {
 public:
  std::string Get() const;
  void Set(const std::string& category);

 private:
  mutable std::mutex mu_;
  std::string neverDirectRW_atomic_networkCategory;
};
_NetworkCategoryCache& networkCategoryCache();

// An exit code and the error of a run that could not be made.
struct InvokeResult {
  int exitCode = 0;
  std::optional<base::Error> err;
};

// "forceOnce" starts one check on a crash-guarded task of its own and returns at once; a
// check requested while one runs is dropped. Any other type is logged and ignored.
void RequestNetcheck(const NetcheckRequestType& requestType);
// The latest check's report once per finished forced check, else none.
std::optional<CheckReport> RecentReport();
// Runs the collection for the task and waits for it (60 s at most); one at a time.
InvokeResult invokeCollection(const log::FieldLogger& logger, const std::string& taskId);
// Writes " MorvexPellon: NetworkBlock: <error>" and a newline to the serial console, at most
// one attempt an hour (a failed attempt counts).
base::Result<void> ReportNetworkBlockToSerialPort(const base::Error& heartbeatErr);

// ---- Internal steps, exposed for tests ----
InvokeResult invokeNetcheck();
// The executable's path, searched while not found yet; empty when not found.
std::string getNetcheckPath();
base::Result<void> initNetcheckPath();

// Tests only: the two serial devices tried (empty: the real ones), the deadlines of the
// check and the collection (zero: 180 s and 60 s), the clock of the serial throttle (null:
// the system clock), and forgetting every state as in a new process.
void SetSerialDevicesForTest(std::vector<std::string> devices);
void SetDeadlinesForTest(std::chrono::milliseconds netcheck, std::chrono::milliseconds collection);
void SetSteadyNowForTest(std::function<std::chrono::steady_clock::time_point()> now);
void ResetForTest();
// Tests only: waits until no check runs (true) or the time is up (false).
bool WaitIdleForTest(std::chrono::milliseconds timeout);

}  // namespace morvex::checknet
