#include "interprocess/messagebus/client/client.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace morvex::messagebus::client {

const base::Error& ErrUnsupportedEndpointProtocol() {
  static const base::Error err("Unsupported endpoint protocol");
  return err;
}

const base::Error& ErrUntrustedEndpoint() {
  static const base::Error err("endpoint is not a socket owned by root or this user");
  return err;
}

namespace {

// A missing path is dialled (the server may be about to bind); anything else must be a
// socket of root's or ours, since the socket's owner is all the identity a peer has here.
base::Result<void> CheckPeer(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    return base::Fail(base::Wrapf(ErrUntrustedEndpoint(), "connect {}", path));
  }
  return {};
}

base::Result<std::shared_ptr<grpc::Channel>> Dial(const base::Context& ctx,
                                                  const std::string& path) {
  if (auto peer = CheckPeer(path); !peer) return base::Fail(peer.error());
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  // A context without a deadline waits as long as the server takes to appear.
  if (!channel->WaitForConnected(SystemDeadline(ctx))) {
    return base::Fail(base::ErrDeadlineExceeded());
  }
  return channel;
}

const char* CodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < static_cast<int>(std::size(kNames)) ? kNames[code] : "Unknown";
}

}  // namespace

std::string TransportErrorText(int code, const std::string& message) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code), message);
}

std::chrono::system_clock::time_point SystemDeadline(const base::Context& ctx) {
  if (!ctx.Deadline()) return std::chrono::system_clock::time_point::max();
  auto left = *ctx.Deadline() - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

base::Result<std::shared_ptr<grpc::Channel>> Connect(const base::Context& ctx,
                                                     const log::FieldLogger& logger,
                                                     const std::string& protocol,
                                                     const std::string& path) {
  if (protocol != "unix") return base::Fail(ErrUnsupportedEndpointProtocol());
  logger.Info("Connect to ", path);
  auto channel = Dial(ctx, path);
  if (!channel) {
    logger.WithError(channel.error()).Error("Failed to dial, will retry");
    channel = Dial(ctx, path);
    if (!channel) {
      logger.WithError(channel.error()).Error("Failed to dial again");
      return base::Fail(channel.error());
    }
  }
  logger.Info("Dial success.");
  return channel;
}

base::Result<std::shared_ptr<grpc::Channel>> ConnectWithTimeout(const log::FieldLogger& logger,
                                                                const std::string& protocol,
                                                                const std::string& path,
                                                                std::chrono::milliseconds timeout) {
  return Connect(base::Context::WithTimeout(timeout), logger, protocol, path);
}

}  // namespace morvex::messagebus::client
