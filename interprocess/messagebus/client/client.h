// Package client: connections to local IPC endpoints, for the agent's own subcommands and
// for the commander manager. Depends on base and common/log; gRPC stays in the .cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/log/log.h"

namespace grpc {
class Channel;
}

namespace morvex::messagebus::client {

// "Unsupported endpoint protocol": the endpoint is not a unix socket (compare with Is()).
const base::Error& ErrUnsupportedEndpointProtocol();

// The peer at path is not a socket owned by root or by this process's user (compare with
// Is()); nothing is sent to it.
const base::Error& ErrUntrustedEndpoint();

// A plain-text gRPC connection to the unix socket at path, ready when returned. A failed
// dial is logged and tried once more under the same deadline. Before each dial the path
// must be missing (the dial then waits for the socket to appear) or a socket owned by root
// or this user. The caller owns the connection; dropping it closes it.
base::Result<std::shared_ptr<grpc::Channel>> Connect(const base::Context& ctx,
                                                     const log::FieldLogger& logger,
                                                     const std::string& protocol,
                                                     const std::string& path);

// The context's deadline on the wall clock, as gRPC takes it; the clock's end when it has
// none.
std::chrono::system_clock::time_point SystemDeadline(const base::Context& ctx);

// "rpc error: code = <name> desc = <message>": the text of a failed call, code being a gRPC
// status code.
std::string TransportErrorText(int code, const std::string& message);

// Connect with a deadline of now plus timeout.
base::Result<std::shared_ptr<grpc::Channel>> ConnectWithTimeout(const log::FieldLogger& logger,
                                                                const std::string& protocol,
                                                                const std::string& path,
                                                                std::chrono::milliseconds timeout);

}  // namespace morvex::messagebus::client
