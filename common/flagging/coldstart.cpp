// The cold-start flag: a shared-memory object created by the first agent process after boot.

#include <mutex>
#include <optional>

#include "common/flagging/flagging.h"
#include "common/flagging/flagging_internal.h"
#include "common/ramflag/ramflag.h"

namespace morvex::flagging {
namespace {

constexpr const char* kColdstartFlagName = "morvex-pellon-agent-coldstarted";

struct ColdstartState {
  std::mutex coldstartFlagDetectionLock;
  // Whether the object already existed at the first successful look-up.
  std::optional<bool> isColdstartFlaggedOnStartup;
  std::string name = kColdstartFlagName;
};

ColdstartState& Coldstart() {
  static ColdstartState s;
  return s;
}

}  // namespace

base::Result<bool> IsColdstart() {
  ColdstartState& s = Coldstart();
  std::lock_guard lock(s.coldstartFlagDetectionLock);
  log::Entry logger = log::GetLogger().WithField("step", "coldstartFlagging");
  if (s.isColdstartFlaggedOnStartup) {
    bool answer = !*s.isColdstartFlaggedOnStartup;
    logger.WithField("detectedResult", answer)
        .Info("Re-use IsColdstart result which has been detected before");
    return answer;
  }
  auto existed = ramflag::IsExist(s.name);
  if (!existed) {
    logger.WithField("error", existed.error()).Error("Failed to detect RAM flag state");
    return base::Fail(existed.error());
  }
  s.isColdstartFlaggedOnStartup = *existed;
  if (*existed) {
    logger.Info("RAM flag existed due to previous startup of agent");
    return false;
  }
  if (auto created = ramflag::Create(s.name); !created) {
    logger.WithField("error", created.error()).Error("Failed to create RAM flag");
    return base::Fail(created.error());
  }
  logger.Info("RAM flag created for the first startup of agent after booting");
  return true;
}

void SetColdstartFlagNameForTest(const std::string& name) {
  ColdstartState& s = Coldstart();
  std::lock_guard lock(s.coldstartFlagDetectionLock);
  s.name = name.empty() ? kColdstartFlagName : name;
}

void ResetColdstartForTest() {
  ColdstartState& s = Coldstart();
  std::lock_guard lock(s.coldstartFlagDetectionLock);
  s.isColdstartFlaggedOnStartup.reset();
}

}  // namespace morvex::flagging
