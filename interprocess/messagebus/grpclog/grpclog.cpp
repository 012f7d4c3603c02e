#include "interprocess/messagebus/grpclog/grpclog.h"

#include <grpc/support/log.h>

#include "common/log/log.h"

namespace morvex::messagebus::grpclog {
namespace {

void ToProcessLogger(gpr_log_func_args* args) {
  log::Level level = log::Level::kInfo;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = log::Level::kDebug;
  if (args->severity == GPR_LOG_SEVERITY_ERROR) level = log::Level::kError;
  const log::Logger& logger = log::GetLogger();
  if (!logger.Enabled(level)) return;
  logger.WithField("logger", "grpc").Log(level, args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteLibraryLogs() {
  // The level filter (GRPC_VERBOSITY, errors only by default) is otherwise set up only by
  // the library's first use.
  gpr_log_verbosity_init();
  gpr_set_log_function(ToProcessLogger);
}

}  // namespace morvex::messagebus::grpclog
