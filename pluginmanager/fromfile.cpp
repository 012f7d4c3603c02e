#include "pluginmanager/fromfile.h"

#include "common/vyqpluginmanager/exiting_error.h"
#include "pluginmanager/pluginmanager.h"

namespace morvex::pluginmanager {

std::pair<int, std::optional<base::Error>> executePluginFromFile(const std::string&, int64_t,
                                                                 const ExecuteParams&) {
  base::Error err("executing a plug-in from a file is not available in this build");
  errProcess("ExecutePluginFromFile", vyqpluginmanager::kExecuteFailedErr, err, err.Message());
  return {vyqpluginmanager::kExecuteFailedErr, err};
}

}  // namespace morvex::pluginmanager
