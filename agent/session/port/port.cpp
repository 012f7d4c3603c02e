#include "agent/session/port/port.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "base/fd.h"

namespace morvex::port {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultInterval = 83;
constexpr uint32_t kBitsPerRead = 16384;  // one 2048-byte read
constexpr int32_t kDefaultSpeed = 204800;
constexpr auto kDialLimit = 10s;
constexpr size_t kReadSize = 2048;

// Connects to host:port within the limit; the socket is blocking and close-on-exec.
base::Result<base::UniqueFd> DialTCP(const std::string& host, int port,
                                     std::chrono::milliseconds limit) {
  const std::string address = host.find(':') != std::string::npos
                                  ? "[" + host + "]:" + std::to_string(port)
                                  : host + ":" + std::to_string(port);
  auto deadline = std::chrono::steady_clock::now() + limit;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Fail(base::Errorf("dial tcp {}: {}", address, gai_strerror(rc)));
  }
  base::Error last = base::Errorf("dial tcp {}: no address", address);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(
        socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = base::Error::FromErrno("dial tcp " + address + ": socket");
      continue;
    }
    int rc = connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd.Get(), POLLOUT, 0};
      int n;
      do {
        n = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        last = base::Errorf("dial tcp {}: i/o timeout", address);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last = base::Error::FromErrno("dial tcp " + address + ": connect");
      continue;
    }
    int flags = fcntl(fd.Get(), F_GETFL);
    fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    freeaddrinfo(list);
    return fd;
  }
  freeaddrinfo(list);
  return base::Fail(last);
}

// Connections dialled ahead of the pump at most; input beyond them is refused.
constexpr size_t kMaxWaitingConnections = 8;

int64_t IntervalFor(int32_t limit) {
  if (limit <= 0) return kDefaultInterval;
  return message::SendIntervalFor(static_cast<uint32_t>(limit), kBitsPerRead)
      .value_or(kDefaultInterval);
}

}  // namespace

// One connection to the target. Stop shuts it down (a blocked read returns); the
// descriptor is closed when the last holder lets go, so it is never reused under a reader.
struct PortPlugin::Conn {
  explicit Conn(base::UniqueFd f) : fd(std::move(f)) {}
  void Shutdown() { ::shutdown(fd.Get(), SHUT_RDWR); }
  // The target has closed its side (what it sent before may still wait to be read).
  bool PeerClosed() const {
    pollfd p{fd.Get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  base::UniqueFd fd;
};

std::shared_ptr<PortPlugin> PortPlugin::NewPortPlugin(std::string id, std::string targetHost,
                                                      int portNumber, int32_t flowLimit) {
  return std::make_shared<PortPlugin>(std::move(id), std::move(targetHost), portNumber, flowLimit);
}

PortPlugin::PortPlugin(std::string id, std::string targetHost, int portNumber, int32_t flowLimit)
    : id_(std::move(id)),
      targetHost_(targetHost.empty() ? "localhost" : std::move(targetHost)),
      portNumber_(portNumber),
      address_(targetHost_.find(':') != std::string::npos
                   ? "[" + targetHost_ + "]:" + std::to_string(portNumber)
                   : targetHost_ + ":" + std::to_string(portNumber)),
      logger_(log::GetLogger().WithFields({{"sessionType", "portforward"}, {"sessionId", id_}})),
      pause_(IntervalFor(flowLimit)) {
  logger_.Infof("Init send speed, channelId[{}] speed[{}]bps sendInterval[{}]ms\n", id_,
                flowLimit > 0 ? flowLimit : kDefaultSpeed, pause_.Interval());
}

std::shared_ptr<PortPlugin::Conn> PortPlugin::Current() {
  std::lock_guard lock(mu_);
  return conn_;
}

void PortPlugin::Stop() {
  std::deque<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    conns = next_;
    conns.push_back(conn_);
  }
  pause_.Stop();
  for (const auto& conn : conns) {
    if (conn) conn->Shutdown();
  }
}

channel::ExecuteResult PortPlugin::Execute(std::shared_ptr<channel::ISessionChannel> dataChannel,
                                           std::shared_ptr<base::ChanneledCancelFlag> cancelFlag) {
  channel::ExecuteResult result{channel::kResultOk, std::nullopt};
  try {
    dataChannel_ = std::move(dataChannel);
    logger_.Info("start port, dial tcp connection to " + address_);
    auto fd = DialTCP(targetHost_, portNumber_, kDialLimit);
    if (!fd) {
      logger_.Errorf("Unable to start port: {}", fd.error().Message());
      result = {kResultOpenPortFailed, fd.error()};
    } else {
      {
        std::lock_guard lock(mu_);
        conn_ = std::make_shared<Conn>(std::move(*fd));
        connReady_ = true;
      }
      cv_.notify_all();
      logger_.Info("start port success");

      auto self = shared_from_this();
      logger_.Infof("Plugin {} started", id_);
      channel::PumpOutcome outcome =
          channel::RunUntilCanceled([self] { return self->WritePump(); }, cancelFlag, logger_);
      result.code = outcome.code;
      if (outcome.canceled) {
        {
          std::lock_guard lock(mu_);
          cancelled_ = true;
          reconnectToPortErr_ = base::Error("Session has been cancelled");
        }
        cv_.notify_all();
        logger_.Info("The session was cancelled");
      } else {
        logger_.Info("Plugin  done", id_, outcome.code);
      }
    }
  } catch (const std::exception& e) {
    logger_.Errorf("Error occurred while executing port plugin {}: \n{}", id_, e.what());
    result = {channel::kResultUnknownError, base::Error(e.what())};
  }
  logger_.Info("stop in run PortPlugin");
  Stop();
  return result;
}

std::string PortPlugin::WritePump() {
  try {
    std::string buf(kReadSize, '\0');
    while (channel::AwaitOpen(*dataChannel_, pause_)) {
      auto conn = Current();
      ssize_t n = conn ? ::read(conn->fd.Get(), buf.data(), buf.size()) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // What was read goes out over the channel a reconnect brings back.
        if (!channel::AwaitOpen(*dataChannel_, pause_)) break;
        if (auto r = dataChannel_->SendStreamDataMessage(
                std::string_view(buf.data(), static_cast<size_t>(n)));
            !r) {
          logger_.Errorf("Unable to send stream data message: {}", r.error().Message());
          return kResultIOPortFailed;
        }
        if (!pause_.Wait()) break;
        continue;
      }
      base::Error readError =
          n == 0 ? base::Error("EOF") : base::Error::FromErrno("read tcp " + address_);
      if (!OnError(readError)) {
        logger_.Infof("Unable to read port: {}", readError.Message());
        return kResultReadPortFailed;
      }
      logger_.Info("Reconnection to port is successful, resume reading from port.");
    }
    logger_.Info("PortPlugin:writePump stream is closed");
    return kResultIOPortFailed;
  } catch (const std::exception& e) {
    logger_.Info("WritePump thread crashed with message ", e.what());
    std::cout << "WritePump thread crashed with message: \n" << e.what() << std::endl;
    return kResultIOPortFailed;
  }
}

bool PortPlugin::OnError(const base::Error& readError) {
  logger_.Info("Encountered reconnect while reading from port: ", readError.Message());
  if (auto conn = Current()) conn->Shutdown();
  std::unique_lock lock(mu_);
  if (!next_.empty() && !cancelled_ && !stopped_) {
    // Input already opened the next connection.
    conn_ = std::move(next_.front());
    next_.pop_front();
    return true;
  }
  if (!cancelled_) reconnectToPortErr_.reset();
  reconnectToPort_ = true;
  logger_.Debug("Waiting for reconnection to port!!");
  cv_.wait(lock, [&] { return reconnectToPortErr_.has_value(); });
  const bool reconnected = !reconnectToPortErr_->has_value();
  const std::string outcome = reconnected ? "<nil>" : (*reconnectToPortErr_)->Message();
  if (!cancelled_) reconnectToPortErr_.reset();
  reconnectToPort_ = false;
  lock.unlock();
  logger_.Info("reconnectToPortErr: ", outcome);
  if (!reconnected) logger_.Error(outcome);
  return reconnected;
}

base::Result<void> PortPlugin::InputStreamMessageHandler(const message::Message& msg) {
  {
    std::unique_lock lock(mu_);
    if (!connReady_) {
      logger_.Infof("InputStreamMessageHandler: connect not ready, wait {} seconds...", 10);
      if (!cv_.wait_for(lock, kDialLimit, [&] { return connReady_; })) {
        logger_.Infof("InputStreamMessageHandler: connect still not ready after {} seconds", 10);
        return base::Fail(base::Error("connection with target host port not ready"));
      }
      logger_.Info("InputStreamMessageHandler: connect is ready");
    }
  }
  bool redial;
  {
    std::lock_guard lock(mu_);
    redial = reconnectToPort_ && !reconnectToPortErr_.has_value();
  }
  if (redial) {
    logger_.Infof("InputStreamMessageHandler:Reconnect to {}:{}", targetHost_, portNumber_);
    auto fd = DialTCP(targetHost_, portNumber_, kDialLimit);
    {
      std::lock_guard lock(mu_);
      if (fd) conn_ = std::make_shared<Conn>(std::move(*fd));
      reconnectToPort_ = false;
      if (!reconnectToPortErr_) {
        reconnectToPortErr_ =
            fd ? std::optional<base::Error>() : std::optional<base::Error>(fd.error());
      }
    }
    cv_.notify_all();
    if (!fd) return base::Fail(fd.error());
  }
  switch (msg.MessageType) {
    case message::kInputStreamData:
      return WriteInput(msg.Payload);
    case message::kStatus:
      channel::ApplyFlowLimit(msg, kBitsPerRead, pause_, id_, logger_);
      return {};
    default:
      return {};
  }
}

base::Result<void> PortPlugin::WriteInput(std::string_view data) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Fail(base::Error("Session has been cancelled"));
    conn = next_.empty() ? conn_ : next_.back();
  }
  // A target that answers and hangs up may have closed the connection before the pump,
  // still pausing after the answer, saw it: bytes written now would be lost.
  if (conn && conn->PeerClosed()) {
    {
      std::lock_guard lock(mu_);
      if (next_.size() >= kMaxWaitingConnections) {
        base::Error err("too many connections to the target wait for the output");
        logger_.Errorf("Unable to write to port, err: {}.", err.Message());
        return base::Fail(err);
      }
    }
    logger_.Infof("InputStreamMessageHandler:Reconnect to {}:{}", targetHost_, portNumber_);
    auto fd = DialTCP(targetHost_, portNumber_, kDialLimit);
    if (!fd) {
      logger_.Errorf("Unable to write to port, err: {}.", fd.error().Message());
      return base::Fail(fd.error());
    }
    conn = std::make_shared<Conn>(std::move(*fd));
    bool handedOver = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return base::Fail(base::Error("Session has been cancelled"));
      if (reconnectToPort_ && !reconnectToPortErr_ && next_.empty()) {
        // The pump reached the end meanwhile and waits: the new connection is its next.
        conn_ = conn;
        reconnectToPort_ = false;
        reconnectToPortErr_ = std::optional<base::Error>();
        handedOver = true;
      } else {
        next_.push_back(conn);
      }
    }
    if (handedOver) cv_.notify_all();
  }
  while (!data.empty()) {
    ssize_t n = conn ? ::send(conn->fd.Get(), data.data(), data.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::Error::FromErrno("write tcp " + address_);
      logger_.Errorf("Unable to write to port, err: {}.", err.Message());
      return base::Fail(err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace morvex::port
