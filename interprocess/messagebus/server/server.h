// Package server: the local IPC server, one gRPC server on a unix socket that only its own
// user can reach, with the services the registrars add. Depends on base and common/log;
// gRPC stays in the .cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/fd.h"
#include "common/log/log.h"

namespace grpc {
class ServerBuilder;
class Service;
}  // namespace grpc

namespace morvex::messagebus::server {

// What a registrar adds its service to.
class Registry {
 public:
  virtual ~Registry() = default;
  // The service is served from when the server starts and lives as long as the server.
  virtual void Add(std::shared_ptr<grpc::Service> service) = 0;
};

// Adds one service implementation to the server being built.
using Registrar = std::function<void(Registry&)>;
// A setting of the gRPC server (message limits, keep-alive, ...).
using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// A running server. Destroying it stops accepting, shuts the services down and waits for
// the calls in progress.
class Server {
 public:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  std::unique_ptr<State> state_;
};

// Logs "Start ipc service on socket <endpoint>" and opens a listening unix stream socket on
// path with mode 0600. The socket is bound in a new directory only this user can enter and
// then linked onto path, so no one else can connect at any moment; an entry already at path
// makes it fail.
base::Result<base::UniqueFd> Listen(const log::FieldLogger& logger, const std::string& protocol,
                                    const std::string& path);

// Listens (failures logged as "Failed to listen on specified endpoint" and returned), builds
// one gRPC server with the options and the registrars' services, in list order, and serves
// the socket on a crash-guarded task of its own. When accepting fails for good, that task
// logs "Failed to start service on listening endpoint" and sends the error to errs, when
// given (errs must outlive the server; a full queue drops it).
base::Result<std::shared_ptr<Server>> ListenAndServe(const log::FieldLogger& logger,
                                                     const std::string& protocol,
                                                     const std::string& path,
                                                     base::Chan<base::Error>* errs,
                                                     const std::vector<Registrar>& registrars,
                                                     const std::vector<ServerOption>& options = {});

}  // namespace morvex::messagebus::server
