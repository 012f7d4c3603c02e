#include "agent/channel/websocket_channel.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/channel/channel_mgr.h"
#include "base/wraptask.h"
#include "common/clientreport/clientreport.h"
#include "common/log/log.h"
#include "common/metrics/metrics.h"
#include "common/requester/requester.h"
#include "common/util/instance_facts.h"
#include "common/websocket/websocket.h"

namespace morvex::channel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadErrorLimit = 5;
constexpr int kSwitchAttempts = 5;
constexpr char kSwitchReason[] = "switch_channel_in_wsk";
constexpr char kPingPayload[] = "keepalive";

// The channel-fail event of the web socket; key is "errormsg", or "errmsg" for a failed
// start.
void SendFailEvent(const std::string& key, const std::string& text) {
  metrics::GetChannelFailEvent("ws", {key, text, "type", ChannelTypeName(kChannelWebsocket)})
      .ReportEvent();
}

std::string DialFailure(const base::Error& err, const std::string& url) {
  return fmt::format("dial ws channel errror:{}, url={}", err.Message(), url);
}

class WebSocketChannelImpl final : public WebSocketChannel,
                                   public std::enable_shared_from_this<WebSocketChannelImpl> {
 public:
  WebSocketChannelImpl(OnReceiveMsg callback, WebSocketChannelOptions options)
      : WebSocketChannel(std::move(callback), kChannelWebsocket), options_(std::move(options)) {
    if (!options_.select) {
      options_.select = [](const std::string& reason, bool unreported) {
        return G_ChannelMgr().SelectAvailableChannelAndReport(reason, unreported);
      };
    }
    if (!options_.currentChannelType) {
      options_.currentChannelType = [] { return G_ChannelMgr().GetCurrentChannelType(); };
    }
    if (!options_.now) options_.now = [] { return Clock::now(); };
  }

  bool IsSupported() override {
    if (!util::GetServerHost().empty()) return true;
    SendFailEvent("errormsg", "websocket channel not supported");
    log::GetLogger().Error("websocket channel not supported");
    return false;
  }

  base::Result<void> StartChannel() override {
    std::lock_guard guard(lock_);
    std::string failure;
    base::Result<void> started = Start(failure);
    if (!failure.empty()) SendFailEvent("errmsg", failure);
    return started;
  }

  base::Result<void> StopChannel() override {
    std::lock_guard guard(lock_);
    if (!Working.IsSet()) return {};
    std::shared_ptr<websocket::Connection> conn = SwitchOff();
    log::GetLogger().Info("close websocket channel");
    if (auto closed = conn->Close(); !closed) {
      SendFailEvent("errormsg",
                    fmt::format("close websocket channel error:{}", closed.error().Message()));
      log::GetLogger().Info("close websocket channel error:", closed.error().Message());
    }
    return {};
  }

  base::Result<void> SwitchChannel() override {
    std::this_thread::sleep_for(options_.readRetryWait);
    for (int attempt = 0; attempt < kSwitchAttempts; ++attempt) {
      if (options_.select(kSwitchReason, true)) return {};
      std::this_thread::sleep_for(options_.switchRetryWait);
    }
    const std::string info = "fail: no available channel";
    metrics::GetChannelSwitchEvent({"type", ChannelTypeName(options_.currentChannelType()),
                                    "reportType", kSwitchReason, "info", info})
        .ReportEvent();
    (void)clientreport::SendReport({kSwitchReason, info});
    return base::Fail(base::Error("no available channel"));
  }

  void ResetFailedCount() override {
    std::lock_guard guard(lock_);
    log::GetLogger().Info("ws channel: reset fail count");
    consecutiveConnectFailed_ = 0;
  }

 private:
  // One connection and the tasks that serve it; a task whose connection was replaced or
  // switched off ends.
  struct Link {
    std::shared_ptr<websocket::Connection> conn;
    uint64_t generation;
  };

  // The body of StartChannel, under lock_; failure receives the text of the event to send.
  base::Result<void> Start(std::string& failure) {
    const WssCoolDown coolDown = GetWssCoolDown();
    if (consecutiveConnectFailed_ >= coolDown.count) {
      if (options_.now() < calmDownUntil_) {
        return base::Fail(base::Error("ws channel is calming down"));
      }
      consecutiveConnectFailed_ = 0;
      log::GetLogger().Info("ws channel is not calm anymore");
    }

    const std::string host = util::GetServerHost();
    if (host.empty()) {
      failure = "No available host";
      return base::Fail(base::Error("No available host"));
    }
    const std::string url = "wss://" + host + kNotifyServerPath;
    const log::Entry logger = log::GetLogger().WithField("url", url);
    websocket::DialOptions dial = websocket::ServerDialOptions(logger, url);
    dial.handshakeTimeout = options_.handshakeTimeout;
    dial.writeTimeout = options_.writeTimeout;

    auto conn = websocket::Connection::Dial(dial);
    if (!conn && requester::IsCertificateVerificationError(conn.error())) {
      logger.WithError(conn.error()).Error("certificate error, reload certificate and retry");
      requester::AccumulateRootCAs(logger, [&](requester::CertPoolPtr pool) {
        dial.roots = pool;
        conn = websocket::Connection::Dial(dial);
        if (!conn) {
          failure = DialFailure(conn.error(), url);
          return true;
        }
        requester::UpdateRootCAs(logger, pool);
        logger.Info("certificate updated");
        return false;
      });
    } else if (!conn) {
      failure = DialFailure(conn.error(), url);
    }

    if (!conn) {
      ++consecutiveConnectFailed_;
      if (consecutiveConnectFailed_ < coolDown.count) {
        failure = DialFailure(conn.error(), url);
      } else {
        calmDownUntil_ = options_.now() + std::chrono::seconds(coolDown.seconds);
        failure = fmt::format("{}, wss dial failed {} times consecutivly, need calm down {} second",
                              DialFailure(conn.error(), url), consecutiveConnectFailed_,
                              coolDown.seconds);
      }
      log::GetLogger().Error(conn.error().Message());
      return base::Fail(conn.error());
    }

    consecutiveConnectFailed_ = 0;
    Link link{*conn, 0};
    std::shared_ptr<websocket::Connection> previous;
    {
      std::lock_guard state(stateMu_);
      previous = std::exchange(conn_, link.conn);
      link.generation = ++generation_;
      Working.Set();
      wake_.notify_all();
    }
    // A start while working replaces the connection: the old one and its tasks end.
    if (previous) (void)previous->Close();
    logger.Info("Start websocket channel ok! url:", url);
    StartPings(link, options_.pingInterval);
    auto self = shared_from_this();
    auto reader = base::StartWithPanicHandler(
        [self, link, logger] { self->Read(link, logger); },
        [self, link, logger](const std::string& failure, const std::string& stack) {
          logger.Errorf("WebsocketChannel  run panic: {}", failure);
          logger.Errorf("{}: {}", failure, stack);
          self->EndAfterCrash(link);
        });
    if (!reader) {
      // Without a reader the connection would only look alive.
      (void)SwitchOff()->Close();
      return base::Fail(reader.error());
    }
    return {};
  }

  // Clears the working switch and wakes the connection's tasks; returns the connection.
  std::shared_ptr<websocket::Connection> SwitchOff() {
    std::lock_guard state(stateMu_);
    Working.Clear();
    wake_.notify_all();
    return conn_;
  }

  bool IsCurrent(const Link& link) {
    std::lock_guard state(stateMu_);
    return Working.IsSet() && generation_ == link.generation;
  }

  // Waits for the time or until the link is no longer current.
  void WaitWhileCurrent(const Link& link, std::chrono::milliseconds wait) {
    std::unique_lock state(stateMu_);
    wake_.wait_for(state, wait, [&] { return !Working.IsSet() || generation_ != link.generation; });
  }

  void StartPings(const Link& link, std::chrono::milliseconds interval) {
    auto self = shared_from_this();
    auto started =
        base::StartWithDefaultPanicHandler([self, link, interval] { self->Ping(link, interval); });
    if (!started) log::GetLogger().WithError(started.error()).Error("cannot start the pinger");
  }

  void Ping(const Link& link, std::chrono::milliseconds interval) {
    while (IsCurrent(link)) {
      log::GetLogger().Info("WebsocketChannel: ping...");
      if (auto sent = link.conn->Ping(kPingPayload); !sent) {
        if (!IsCurrent(link)) return;  // closed by a stop meanwhile: no failure of its own
        SendFailEvent("errormsg", fmt::format("Error while sending websocket ping: {}",
                                              sent.error().Message()));
        log::GetLogger().Errorf("Error while sending websocket ping: {}", sent.error().Message());
        return;
      }
      WaitWhileCurrent(link, interval);
    }
  }

  // The reader: one message at a time, its reply written before the next read.
  void Read(const Link& link, const log::Entry& logger) {
    int errors = 0;
    for (;;) {
      if (!IsCurrent(link)) {
        logger.Info("websocket channel is closed");
        return;
      }
      auto msg = link.conn->Read();
      if (!msg) {
        WaitWhileCurrent(link, options_.readRetryWait);
        if (++errors < kReadErrorLimit) {
          logger.Errorf(
              "An error happened when receiving the message. Retried times: {}, MessageType: {}, "
              "Error: {}",
              errors, -1, msg.error().Message());
          continue;
        }
        GiveUp(link, logger, msg.error());
        return;
      }
      logger.WithField("length", msg->data.size())
          .Infof("wsk recv: {}", log::Shorten(MaskForLog(msg->data, kChannelWebsocket)));
      const std::string reply = CallBack(msg->data, kChannelWebsocket);
      if (!reply.empty()) {
        if (auto written = link.conn->Write(reply, /*binary=*/false); !written) {
          SendFailEvent("errormsg", fmt::format("websocket writing err:{}, content={}",
                                                written.error().Message(),
                                                MaskForLog(reply, kChannelWebsocket)));
        }
      }
      errors = 0;
    }
  }

  // After the last failed read: off, reported, and another channel asked for.
  void GiveUp(const Link& link, const log::Entry& logger, const base::Error& err) {
    std::lock_guard guard(lock_);
    if (!IsCurrent(link)) {
      // Stopped (or replaced) meanwhile: there is nothing left to give up.
      logger.Info("websocket channel is closed");
      return;
    }
    (void)link.conn->Close();
    SwitchOff();
    logger.Errorf("Reach the retry limit for receive messages. Error: {}", err.Message());
    (void)clientreport::SendReport({kSwitchReason, "start:" + err.Message()});
    auto self = shared_from_this();
    auto started = base::StartWithDefaultPanicHandler([self] { (void)self->SwitchChannel(); });
    if (!started) logger.WithError(started.error()).Error("cannot start the channel switch");
  }

  // A crash while a message was handled ended the reader: the connection goes, so that the
  // channel does not look working while nothing reads; a later selection starts it anew.
  void EndAfterCrash(const Link& link) {
    std::lock_guard guard(lock_);
    if (!IsCurrent(link)) return;
    (void)link.conn->Close();
    SwitchOff();
  }

  WebSocketChannelOptions options_;
  std::mutex lock_;  // start, stop, the counter's reset, and the reader giving up
  int consecutiveConnectFailed_ = 0;
  Clock::time_point calmDownUntil_{};

  std::mutex stateMu_;  // the current connection and its generation
  std::condition_variable wake_;
  std::shared_ptr<websocket::Connection> conn_;
  uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<WebSocketChannel> NewWebsocketChannel(OnReceiveMsg callback,
                                                      WebSocketChannelOptions options) {
  return std::make_shared<WebSocketChannelImpl>(std::move(callback), std::move(options));
}

std::shared_ptr<WebSocketChannel> NewWebsocketChannel(OnReceiveMsg callback) {
  return NewWebsocketChannel(std::move(callback), {});
}

}  // namespace morvex::channel
