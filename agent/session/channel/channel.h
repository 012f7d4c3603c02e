// Package channel: the data channel of one interactive session. A web socket to the
// server on which every message is one session frame: received frames go to the
// session's plug-in, the plug-in's output goes out in numbered output frames, pings keep
// the socket alive, read failures start reconnects with a growing back-off, and a session
// without input for three minutes is canceled. Frame content is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session/message/message.h"
#include "base/cancel_flag.h"
#include "base/error.h"
#include "common/log/log.h"

namespace morvex::websocket {
class Connection;
}

namespace morvex::channel {

// The result codes a session ends with.
inline constexpr char kResultOk[] = "Ok";
inline constexpr char kResultNotified[] = "Notified";
inline constexpr char kResultTimeout[] = "Timeout";
inline constexpr char kResultUnknownError[] = "Unknown_error";

// How a plug-in's Execute ended: its result code and the error of its start, if any.
struct ExecuteResult {
  std::string code;
  std::optional<base::Error> err;
};

// The code a session's cancel flag stands for: state 1 "Timeout", state 2 "Notified";
// nullopt for the states that end nothing.
std::optional<std::string> CancelCode(base::State state);

// Runs pump on a thread of its own and waits for its result code or for a final state of
// the cancel flag, whichever comes first (canceled tells which). The pump keeps running
// after a cancel with whatever it holds; the flag's watcher ends soon after this returns.
struct PumpOutcome {
  std::string code;
  bool canceled = false;
};
PumpOutcome RunUntilCanceled(std::function<std::string()> pump,
                             std::shared_ptr<base::ChanneledCancelFlag> cancelFlag,
                             const log::Entry& logger);

// The pause of a plug-in's output pump after each frame. Stop ends a running pause and
// every later one at once; a new interval wakes a running pause, which then counts the
// new interval from its start.
class PumpPause {
 public:
  explicit PumpPause(int64_t intervalMs) : interval_(intervalMs) {}
  int64_t Interval() const;
  void SetInterval(int64_t intervalMs);
  // Waits the interval (0: no pause); false when stopped.
  bool Wait();
  // Waits at most limit; false when stopped.
  bool WaitFor(std::chrono::milliseconds limit);
  void Stop();
  bool Stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t interval_;
  bool stopped_ = false;
};

// Applies a status frame's flow limit to a plug-in's pause (bitsPerRead bits per read);
// other status frames change nothing.
void ApplyFlowLimit(const message::Message& status, uint32_t bitsPerRead, PumpPause& pause,
                    const std::string& channelId, const log::FieldLogger& logger);

// The plug-in's handler of one input frame; runs on the channel's reader thread.
using InputStreamMessageHandler = std::function<base::Result<void>(const message::Message&)>;

// Where a channel stands: open, closed while a reconnect runs, or closed for good.
enum class LinkState { kOpen, kReconnecting, kClosed };

// The channel as the plug-ins see it.
class ISessionChannel {
 public:
  virtual ~ISessionChannel() = default;
  virtual base::Result<void> Close() = 0;
  virtual std::string GetChannelId() const = 0;
  virtual bool IsActive() const = 0;
  virtual base::Result<void> Open() = 0;
  virtual base::Result<void> Reconnect() = 0;
  // One output frame with data as payload; empty data sends nothing. A failed send is
  // not reported (the frame is dropped); only a frame that cannot be built is an error.
  virtual base::Result<void> SendStreamDataMessage(std::string_view data) = 0;
  virtual LinkState State() const { return IsActive() ? LinkState::kOpen : LinkState::kClosed; }
};

// Waits while the channel reconnects: true once it is open; false when it is closed for
// good or the pause was stopped.
bool AwaitOpen(const ISessionChannel& channel, PumpPause& pause);

struct ChannelOptions {
  // The idle watchdog counts one tick per interval and cancels after idleTicks + 1.
  std::chrono::milliseconds watchdogTick{std::chrono::seconds(1)};
  uint32_t idleTicks = 180;
  std::chrono::milliseconds pingInterval{std::chrono::seconds(60)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
};

// The transport: one web-socket connection at a time, its reader and its pinger.
class WebSocketChannel : public std::enable_shared_from_this<WebSocketChannel> {
 public:
  using OnMessage = std::function<void(const std::string&)>;
  using OnError = std::function<void(const base::Error&)>;

  WebSocketChannel(ChannelOptions options, const log::FieldLogger& logger);
  ~WebSocketChannel();

  base::Result<void> Initialize(std::string url, OnMessage onMessage, OnError onError);
  base::Result<void> Open();
  base::Result<void> Close();
  bool IsActive() const { return isOpen_.load(); }
  base::Result<void> SendMessage(std::string_view data, bool binary);

 private:
  void Reader(std::shared_ptr<websocket::Connection> conn, uint64_t generation);
  void Pinger(std::shared_ptr<websocket::Connection> conn, uint64_t generation);
  bool IsCurrent(uint64_t generation);

  const ChannelOptions options_;
  log::Entry logger_;
  std::string url_;
  OnMessage onMessage_;
  OnError onError_;
  std::mutex mu_;
  std::condition_variable closed_;  // wakes the pinger
  std::shared_ptr<websocket::Connection> conn_;
  uint64_t generation_ = 0;  // raised by every open and close
  std::atomic<bool> isOpen_{false};
};

class SessionChannel final : public ISessionChannel,
                             public std::enable_shared_from_this<SessionChannel> {
 public:
  // Makes the channel (closed) and starts its idle watchdog; opens nothing.
  static base::Result<std::shared_ptr<SessionChannel>> NewSessionChannel(
      std::string url, std::string sessionId, InputStreamMessageHandler handler,
      std::shared_ptr<base::ChanneledCancelFlag> cancelFlag, ChannelOptions options = {});

  base::Result<void> Close() override;
  std::string GetChannelId() const override { return channelId_; }
  bool IsActive() const override { return wsChannel_ && wsChannel_->IsActive(); }
  base::Result<void> Open() override;
  base::Result<void> Reconnect() override;
  base::Result<void> SendStreamDataMessage(std::string_view data) override;
  base::Result<void> SendMessage(std::string_view data, bool binary);
  LinkState State() const override;

  // The sequence number the next output frame gets.
  int64_t NextSequenceNumber() const { return sequence_.load(); }

  SessionChannel(std::string sessionId, std::shared_ptr<base::ChanneledCancelFlag> cancelFlag,
                 ChannelOptions options);
  // A channel nobody holds any more closes its connection.
  ~SessionChannel() override;

 private:
  struct Idle;  // what the watchdog shares with the channel
  base::Result<void> InputMessageHandler(const std::string& raw);
  void OnReadFailure(const base::Error& err);

  const std::string channelId_;
  const ChannelOptions options_;
  log::Entry logger_;
  std::shared_ptr<base::ChanneledCancelFlag> cancelFlag_;
  std::shared_ptr<Idle> idle_;
  std::shared_ptr<WebSocketChannel> wsChannel_;
  InputStreamMessageHandler handler_;
  std::atomic<int64_t> sequence_{0};
  mutable std::mutex stateMu_;
  bool reconnecting_ = false;  // the reconnect policy runs
};

}  // namespace morvex::channel
