#include "interprocess/messagebus/server/server.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/path.h"
#include "base/wraptask.h"
#include "interprocess/messagebus/buses/buses.h"

namespace morvex::messagebus::server {

struct Server::State {
  std::vector<std::shared_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> grpc;
  base::UniqueFd listener;
  base::UniqueFd wake;  // an eventfd, readable once the server is being destroyed
  std::jthread serving;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  uint64_t one = 1;
  (void)!::write(state_->wake.Get(), &one, sizeof one);
  if (state_->serving.joinable()) state_->serving.join();
  // Calls still running after a second are cancelled.
  state_->grpc->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  state_->grpc->Wait();
}

namespace {

// "{unix /tmp/x.sock}", the endpoint as its two fields.
std::string EndpointField(const std::string& protocol, const std::string& path) {
  return fmt::format("{{{} {}}}", protocol, path);
}

// Removes the temporary name and its directory when the listen is over, whatever its outcome.
struct TemporaryBind {
  std::string dir;
  std::string socket;
  ~TemporaryBind() {
    if (!socket.empty()) ::unlink(socket.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

class ServiceList final : public Registry {
 public:
  explicit ServiceList(grpc::ServerBuilder& builder) : builder_(builder) {}
  void Add(std::shared_ptr<grpc::Service> service) override {
    builder_.RegisterService(service.get());
    services.push_back(std::move(service));
  }
  std::vector<std::shared_ptr<grpc::Service>> services;

 private:
  grpc::ServerBuilder& builder_;
};

// Whether an accept failure passes: the connection went away, or the process is short of
// descriptors or memory for a while (then it waits before the next try).
bool Transient(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool ShortOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Accepts connections and hands each to the gRPC server, until the wake descriptor fires or
// accepting fails for good.
std::optional<base::Error> Accept(grpc::Server* grpcServer, int listener, int wake) {
  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kFirstPause = 5ms, kLongestPause = 1s;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("poll");
    }
    if (fds[1].revents != 0) return std::nullopt;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (!Transient(err)) return base::Error::FromErrno(err, "accept");
      if (ShortOfResources(err)) {
        pollfd stop{wake, POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(pause.count())) > 0) return std::nullopt;
        pause = std::min(pause * 2, kLongestPause);
      }
      continue;
    }
    pause = kFirstPause;
    grpc::AddInsecureChannelFromFd(grpcServer, fd);  // takes the descriptor
  }
}

}  // namespace

base::Result<base::UniqueFd> Listen(const log::FieldLogger& logger, const std::string& protocol,
                                    const std::string& path) {
  logger.Info("Start ipc service on socket ", buses::Endpoint(protocol, path).String());
  std::string context = fmt::format("listen {} {}", protocol, path);
  if (protocol != "unix") return base::Fail(base::Errorf("{}: unknown network", context));

  TemporaryBind bind;
  std::string pattern = path::Join(path::Dir(path), ".msock-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::Error::FromErrno(context));
  bind.dir = pattern;
  std::string temporary = bind.dir + "/s";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (temporary.size() >= sizeof addr.sun_path || path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("{}: path too long", context));
  }
  std::memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Error::FromErrno(context + ": socket"));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Error::FromErrno(context + ": bind"));
  }
  bind.socket = temporary;
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return base::Fail(base::Error::FromErrno(context + ": listen"));
  }
  if (::chmod(temporary.c_str(), 0600) != 0) {
    return base::Fail(base::Error::FromErrno(context + ": chmod"));
  }
  // Never replaces what is there: an occupied path fails the listen.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(context + ": bind"));
  }
  return fd;
}

base::Result<std::shared_ptr<Server>> ListenAndServe(const log::FieldLogger& logger,
                                                     const std::string& protocol,
                                                     const std::string& path,
                                                     base::Chan<base::Error>* errs,
                                                     const std::vector<Registrar>& registrars,
                                                     const std::vector<ServerOption>& options) {
  std::string endpoint = EndpointField(protocol, path);
  auto failed = [&](const base::Error& err) {
    logger.WithFields({{"endpoint", endpoint}, {"error", err}})
        .Error("Failed to listen on specified endpoint");
    return base::Fail(err);
  };
  auto listener = Listen(logger, protocol, path);
  if (!listener) return failed(listener.error());

  auto state = std::make_unique<Server::State>();
  state->listener = std::move(*listener);
  state->wake.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->wake) return failed(base::Error::FromErrno("eventfd"));

  grpc::ServerBuilder builder;
  for (const auto& option : options) option(builder);
  ServiceList services(builder);
  for (const auto& registrar : registrars) registrar(services);
  state->services = std::move(services.services);
  state->grpc = builder.BuildAndStart();
  if (!state->grpc) return failed(base::Error("gRPC server could not start"));

  grpc::Server* grpcServer = state->grpc.get();
  int listenerFd = state->listener.Get(), wakeFd = state->wake.Get();
  // The caller's fields travel along; the task outlives the call.
  log::Entry taskLogger = logger.WithField("endpoint", endpoint);
  auto serving = base::StartJoinableWithDefaultPanicHandler(
      [grpcServer, listenerFd, wakeFd, errs, taskLogger](std::stop_token) {
        auto err = Accept(grpcServer, listenerFd, wakeFd);
        if (!err) return;
        taskLogger.WithError(*err).Error("Failed to start service on listening endpoint");
        if (errs != nullptr) errs->TrySend(*err);
      });
  if (!serving) {
    state->grpc->Shutdown();
    state->grpc->Wait();
    return failed(serving.error());
  }
  state->serving = std::move(*serving);
  return std::make_shared<Server>(std::move(state));
}

}  // namespace morvex::messagebus::server
