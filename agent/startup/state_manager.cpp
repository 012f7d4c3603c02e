#include "agent/startup/state_manager.h"

#include "agent/perfmon/perfmon.h"
#include "agent/statemanager/schedule.h"
#include "agent/statemanager/statemanager.h"

namespace morvex::startup {
namespace {

class StateManagerOverStatemanager final : public StateManager {
 public:
  base::Result<void> InitStateManagerTimer() override {
    return statemanager::InitStateManagerTimer();
  }
};

}  // namespace

std::shared_ptr<StateManager> NewStateManager() {
  statemanager::SetStateConfigScheduler(statemanager::ConfigScheduler());
  perfmon::SetStateManagerQueries(statemanager::IsStateManagerTimerRunning,
                                  statemanager::IsStateConfigTimerRunning);
  return std::make_shared<StateManagerOverStatemanager>();
}

}  // namespace morvex::startup
