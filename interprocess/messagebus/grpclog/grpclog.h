// Package grpclog: sends the gRPC library's own log lines to the process logger. Depends on
// common/log; gRPC stays in the .cpp.
#pragma once

namespace morvex::messagebus::grpclog {

// From now on every line gRPC logs goes to log::GetLogger() at the matching level (debug,
// info or error) with the field logger = "grpc", and every line of the protocol-buffer
// runtime with logger = "protobuf". Safe to call more than once.
void RouteLibraryLogs();

}  // namespace morvex::messagebus::grpclog
