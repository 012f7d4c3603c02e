// The start-up's view of the task engine, over package taskengine.
#pragma once

#include <memory>

#include "agent/startup/subsystems.h"

namespace morvex::startup {

std::shared_ptr<TaskEngine> NewTaskEngine();

}  // namespace morvex::startup
