#include "agent/session/channel/channel.h"

#include "agent/session/retry/retry.h"
#include "base/wraptask.h"
#include "common/util/core/util.h"
#include "common/websocket/websocket.h"

namespace morvex::channel {
namespace {

constexpr int kReadErrorLimit = 10;
constexpr char kPingPayload[] = "keepalive";

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> CancelCode(base::State state) {
  switch (state) {
    case base::State::kCanceled:
      return kResultTimeout;
    case base::State::kCompleted:
      return kResultNotified;
    default:
      return std::nullopt;
  }
}

PumpOutcome RunUntilCanceled(std::function<std::string()> pump,
                             std::shared_ptr<base::ChanneledCancelFlag> cancelFlag,
                             const log::Entry& logger) {
  struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PumpOutcome> outcome;
  };
  auto ending = std::make_shared<Ending>();
  auto watching = base::StartWithDefaultPanicHandler([ending, cancelFlag, logger] {
    for (;;) {
      base::State state;
      if (cancelFlag->WaitFor(std::chrono::milliseconds(100), &state)) {
        logger.Debugf("Cancel flag set to {} in session", static_cast<int>(state));
        auto code = CancelCode(state);
        std::lock_guard lock(ending->mu);
        if (code && !ending->outcome) ending->outcome = PumpOutcome{*code, true};
        ending->cv.notify_all();
        return;
      }
      std::lock_guard lock(ending->mu);
      if (ending->outcome) return;
    }
  });
  if (!watching) {
    logger.WithError(watching.error()).Error("Start the session's cancel watcher failed");
    return PumpOutcome{kResultUnknownError, false};
  }
  auto pumping = base::StartWithDefaultPanicHandler([ending, pump = std::move(pump)] {
    std::string code = pump();
    std::lock_guard lock(ending->mu);
    if (!ending->outcome) ending->outcome = PumpOutcome{std::move(code), false};
    ending->cv.notify_all();
  });
  std::unique_lock lock(ending->mu);
  if (!pumping) {
    logger.WithError(pumping.error()).Error("Start the session's output pump failed");
    // The watcher ends at its next look at the outcome.
    if (!ending->outcome) ending->outcome = PumpOutcome{kResultUnknownError, false};
    return *ending->outcome;
  }
  ending->cv.wait(lock, [&] { return ending->outcome.has_value(); });
  return *ending->outcome;
}

int64_t PumpPause::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

void PumpPause::SetInterval(int64_t intervalMs) {
  {
    std::lock_guard lock(mu_);
    interval_ = intervalMs;
  }
  cv_.notify_all();
}

bool PumpPause::Wait() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    const auto end = start + std::chrono::milliseconds(interval_);
    if (std::chrono::steady_clock::now() >= end) return true;
    cv_.wait_until(lock, end);
  }
}

bool PumpPause::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, limit, [&] { return stopped_; });
}

void PumpPause::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool PumpPause::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ApplyFlowLimit(const message::Message& status, uint32_t bitsPerRead, PumpPause& pause,
                    const std::string& channelId, const log::FieldLogger& logger) {
  auto limit = message::FlowLimitOf(status.Payload);
  if (!limit) return;
  auto interval = message::SendIntervalFor(*limit, bitsPerRead);
  if (!interval) return;
  pause.SetInterval(*interval);
  logger.Infof("Set send speed, channelId[{}] speed[{}]bps sendInterval[{}]ms\n", channelId, *limit,
               *interval);
}

bool AwaitOpen(const ISessionChannel& channel, PumpPause& pause) {
  // A reconnect ends by itself (its retries are bounded); the pump looks again in slices
  // so that a stop still ends it at once.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  for (;;) {
    switch (channel.State()) {
      case LinkState::kOpen:
        return !pause.Stopped();
      case LinkState::kClosed:
        return false;
      case LinkState::kReconnecting:
        if (!pause.WaitFor(kSlice)) return false;
        break;
    }
  }
}

// ---- WebSocketChannel ----

WebSocketChannel::WebSocketChannel(ChannelOptions options, const log::FieldLogger& logger)
    : options_(options), logger_(logger.WithFields({})) {}

WebSocketChannel::~WebSocketChannel() {
  if (conn_) (void)conn_->Close();
}

base::Result<void> WebSocketChannel::Initialize(std::string url, OnMessage onMessage,
                                                OnError onError) {
  logger_ = logger_.WithField("wssurl", url);
  url_ = std::move(url);
  onMessage_ = std::move(onMessage);
  onError_ = std::move(onError);
  return {};
}

bool WebSocketChannel::IsCurrent(uint64_t generation) {
  std::lock_guard lock(mu_);
  return generation_ == generation && isOpen_.load();
}

base::Result<void> WebSocketChannel::Open() {
  logger_.Info("WebSocketChannel Open");
  websocket::DialOptions dial = websocket::ServerDialOptions(logger_, url_);
  dial.handshakeTimeout = options_.handshakeTimeout;

  logger_.Infof("Opening websocket connection to: {}", url_);
  auto conn = websocket::Connection::Dial(dial);
  if (!conn) {
    if (auto* status = conn.error().As<websocket::HandshakeStatusError>()) {
      logger_.Warnf("Failed to dial websocket, status: {}, err: {}", status->StatusLine(),
                    conn.error().Message());
    } else {
      logger_.Warnf("Failed to dial websocket: {}", conn.error().Message());
    }
    logger_.WithError(conn.error()).Error("WebSocketChannel Open failed");
    return base::Fail(conn.error());
  }
  logger_.Infof("Successfully opened websocket connection to: {}", url_);
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (conn_) (void)conn_->Close();
    conn_ = *conn;
    generation = ++generation_;
    isOpen_ = true;
  }
  auto self = shared_from_this();
  auto started = base::StartWithDefaultPanicHandler(
      [self, c = *conn, generation] { self->Pinger(c, generation); });
  if (started) {
    started = base::StartWithDefaultPanicHandler(
        [self, c = *conn, generation] { self->Reader(c, generation); });
  }
  if (!started) {
    // A connection nobody reads is no channel: closing it also ends the pinger.
    logger_.WithError(started.error()).Error("WebSocketChannel Open failed");
    (void)Close();
    return base::Fail(started.error());
  }
  return {};
}

void WebSocketChannel::Reader(std::shared_ptr<websocket::Connection> conn, uint64_t generation) {
  int errors = 0;
  try {
    for (;;) {
      if (!IsCurrent(generation)) {
        logger_.Info("Ending the channel listening routine since the channel is closed");
        return;
      }
      auto msg = conn->Read();
      if (msg) {
        errors = 0;
        onMessage_(msg->data);
        continue;
      }
      if (++errors < kReadErrorLimit) {
        logger_.Debugf(
            "An error happened when receiving the message. Retried times: {}, MessageType: {}, "
            "Error: {}",
            errors, -1, msg.error().Message());
        continue;
      }
      logger_.Warnf("Reach the retry limit for receive messages. Error: {}", msg.error().Message());
      onError_(msg.error());
      return;
    }
  } catch (const std::exception& e) {
    logger_.Errorf("WebsocketChannel listener run panic: {}", e.what());
  }
}

void WebSocketChannel::Pinger(std::shared_ptr<websocket::Connection> conn, uint64_t generation) {
  for (;;) {
    if (!IsCurrent(generation)) return;
    logger_.Debug("WebsocketChannel: Send ping. Message.");
    if (auto r = conn->Ping(kPingPayload); !r) {
      if (IsCurrent(generation)) (void)Close();
      logger_.Warnf("Error while sending websocket ping: {}", r.error().Message());
      return;
    }
    std::unique_lock lock(mu_);
    closed_.wait_for(lock, options_.pingInterval,
                     [&] { return generation_ != generation || !isOpen_.load(); });
  }
}

base::Result<void> WebSocketChannel::Close() {
  logger_.Info("Closing websocket channel connection to: " + url_);
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (!isOpen_.load()) {
      logger_.Debug("Websocket channel connection to: " + url_ + " is already Closed!");
      return {};
    }
    isOpen_ = false;
    ++generation_;
    conn = conn_;
  }
  closed_.notify_all();
  if (!conn) return base::Fail(base::Error("websocket conn object is nil"));
  logger_.Debugf("Closing websocket connection to: {}", conn->RemoteAddress());
  if (auto r = conn->Close(); !r) {
    logger_.Warnf("Failed to close websocket: {}", r.error().Message());
    return r;
  }
  logger_.Infof("Successfully closed websocket connection to: {}", conn->RemoteAddress());
  return {};
}

base::Result<void> WebSocketChannel::SendMessage(std::string_view data, bool binary) {
  std::shared_ptr<websocket::Connection> conn;
  {
    std::lock_guard lock(mu_);
    if (isOpen_.load()) conn = conn_;
  }
  if (!conn) return base::Fail(base::Error("Can't send message: Connection is closed."));
  if (data.empty()) return base::Fail(base::Error("Can't send message: Empty input."));
  return conn->Write(data, binary);
}

// ---- SessionChannel ----

struct SessionChannel::Idle {
  std::atomic<uint32_t> inputStreamCnt{0};
};

SessionChannel::SessionChannel(std::string sessionId,
                               std::shared_ptr<base::ChanneledCancelFlag> cancelFlag,
                               ChannelOptions options)
    : channelId_(std::move(sessionId)),
      options_(options),
      logger_(log::GetLogger().WithField("channelId", channelId_)),
      cancelFlag_(std::move(cancelFlag)),
      idle_(std::make_shared<Idle>()) {}

SessionChannel::~SessionChannel() {
  if (wsChannel_ && wsChannel_->IsActive()) (void)wsChannel_->Close();
}

base::Result<std::shared_ptr<SessionChannel>> SessionChannel::NewSessionChannel(
    std::string url, std::string sessionId, InputStreamMessageHandler handler,
    std::shared_ptr<base::ChanneledCancelFlag> cancelFlag, ChannelOptions options) {
  auto channel = std::make_shared<SessionChannel>(std::move(sessionId), cancelFlag, options);
  channel->handler_ = std::move(handler);
  channel->wsChannel_ = std::make_shared<WebSocketChannel>(options, channel->logger_);
  std::weak_ptr<SessionChannel> weak = channel;
  auto init = channel->wsChannel_->Initialize(
      std::move(url),
      [weak](const std::string& raw) {
        if (auto self = weak.lock()) {
          if (auto r = self->InputMessageHandler(raw); !r) {
            self->logger_.Errorf("Invalid message {}\n", r.error().Message());
          }
        }
      },
      [weak](const base::Error& err) {
        if (auto self = weak.lock()) self->OnReadFailure(err);
      });
  if (!init) return base::Fail(init.error());

  // The idle watchdog outlives the channel: it holds the counter and the flag itself.
  auto watchdog = base::StartWithDefaultPanicHandler(
      [idle = channel->idle_, flag = cancelFlag, options, logger = channel->logger_] {
        for (;;) {
          if (flag->WaitFor(options.watchdogTick, nullptr)) return;  // the session has ended
          if (idle->inputStreamCnt.fetch_add(1) + 1 > options.idleTicks) {
            flag->Set(base::State::kCanceled);
            logger.Info("timeout in sessionChannel");
            return;
          }
        }
      });
  if (!watchdog) return base::Fail(base::Errorf("start the idle watchdog: {}", watchdog.error()));
  return channel;
}

base::Result<void> SessionChannel::Open() {
  if (auto r = wsChannel_->Open(); !r) {
    return base::Fail(
        base::Errorf("failed to connect data channel with error: {}", r.error().Message()));
  }
  return {};
}

base::Result<void> SessionChannel::Close() {
  logger_.Infof("Closing datachannel with channel Id {}", channelId_);
  return wsChannel_->Close();
}

base::Result<void> SessionChannel::Reconnect() {
  logger_.Debugf("Reconnecting datachannel: {}", channelId_);
  if (auto r = wsChannel_->Close(); !r) {
    logger_.Debugf("Closing datachannel failed with error: {}", r.error().Message());
  }
  if (auto r = wsChannel_->Open(); !r) {
    return base::Fail(
        base::Errorf("failed to reconnect datachannel with error: {}", r.error().Message()));
  }
  logger_.Debugf("Successfully reconnected to datachannel {}", channelId_);
  return {};
}

LinkState SessionChannel::State() const {
  std::lock_guard lock(stateMu_);
  if (reconnecting_) return LinkState::kReconnecting;
  return wsChannel_ && wsChannel_->IsActive() ? LinkState::kOpen : LinkState::kClosed;
}

void SessionChannel::OnReadFailure(const base::Error&) {
  {
    std::lock_guard lock(stateMu_);
    reconnecting_ = true;
  }
  retry::ExponentialRetryer retryer;
  retryer.CallableFunc = [this] { return Reconnect(); };
  auto r = retryer.Call();
  if (!r) cancelFlag_->Set(base::State::kCanceled);
  {
    std::lock_guard lock(stateMu_);
    reconnecting_ = false;
  }
  if (!r) logger_.Error(r.error().Message());
}

base::Result<void> SessionChannel::InputMessageHandler(const std::string& raw) {
  message::Message msg;
  if (auto r = msg.Deserialize(raw); !r) {
    logger_.Errorf("Cannot deserialize raw message, err: {}.", r.error().Message());
    return {};
  }
  if (auto r = msg.Validate(); !r) {
    logger_.Errorf("Invalid StreamDataMessage, err: {}.", r.error().Message());
    return {};
  }
  if (util::IsVerboseMode()) logger_.Info("user input num: ", msg.SequenceNumber);
  idle_->inputStreamCnt.store(0);
  switch (msg.MessageType) {
    case message::kInputStreamData:
    case message::kSetSize:
    case message::kStatus:
      if (msg.Payload.empty()) logger_.Info("Recv keep-alive(empty) package...");
      return handler_ ? handler_(msg) : base::Result<void>{};
    default:
      logger_.Warnf("Invalid message type received: {}", msg.MessageType);
      return {};
  }
}

base::Result<void> SessionChannel::SendStreamDataMessage(std::string_view data) {
  if (data.empty()) {
    logger_.Debug("Ignoring empty stream data payload.");
    return {};
  }
  message::Message msg;
  msg.MessageType = message::kOutputStreamData;
  msg.SchemaVersion = message::kSchemaVersion;
  msg.SessionId = channelId_;
  msg.CreatedDate = static_cast<uint64_t>(NowMillis());
  msg.SequenceNumber = sequence_.load();
  msg.Payload = std::string(data);
  auto bytes = msg.Serialize();
  if (!bytes) {
    return base::Fail(
        base::Errorf("cannot serialize StreamData message {}", bytes.error().Message()));
  }
  const bool verbose = util::IsVerboseMode();
  if (verbose) logger_.Info("output data num: ", msg.SequenceNumber);
  if (auto r = SendMessage(*bytes, true); !r && verbose) {
    logger_.Errorf("Error sending stream data message {}", msg.SequenceNumber);
  }
  sequence_.fetch_add(1);
  return {};
}

base::Result<void> SessionChannel::SendMessage(std::string_view data, bool binary) {
  return wsChannel_->SendMessage(data, binary);
}

}  // namespace morvex::channel
