#include "interprocess/messagebus/grpclog/grpclog.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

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

// The protocol-buffer runtime's own lines (a bad message, a string that is not UTF-8).
void ProtobufToProcessLogger(google::protobuf::LogLevel severity, const char*, int,
                             const std::string& message) {
  log::Level level = log::Level::kError;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = log::Level::kInfo;
  if (severity == google::protobuf::LOGLEVEL_WARNING) level = log::Level::kWarning;
  const log::Logger& logger = log::GetLogger();
  if (!logger.Enabled(level)) return;
  logger.WithField("logger", "protobuf").Log(level, message);
}

}  // namespace

void RouteLibraryLogs() {
  google::protobuf::SetLogHandler(ProtobufToProcessLogger);
  // The level filter (GRPC_VERBOSITY, errors only by default) is otherwise set up only by
  // the library's first use.
  gpr_log_verbosity_init();
  gpr_set_log_function(ToProcessLogger);
}

}  // namespace morvex::messagebus::grpclog
