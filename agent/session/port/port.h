// Package port: the port-forwarding session. Dials a TCP port reachable from the
// instance, writes every input frame's payload into the connection and sends what comes
// back as output frames, paced to the session's flow limit. When the target closes, the
// next input dials it again. The bytes passed are never logged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/session/channel/channel.h"
#include "agent/session/message/message.h"
#include "base/cancel_flag.h"
#include "base/error.h"
#include "common/log/log.h"

namespace morvex::port {

inline constexpr char kResultOpenPortFailed[] = "Open_port_failed";
inline constexpr char kResultReadPortFailed[] = "Read_port_failed";
inline constexpr char kResultIOPortFailed[] = "IO_port_failed";

class PortPlugin : public std::enable_shared_from_this<PortPlugin> {
 public:
  static std::shared_ptr<PortPlugin> NewPortPlugin(std::string id, std::string targetHost,
                                                   int portNumber, int32_t flowLimit);

  // Runs the session until it ends; the error is the first dial's, if it failed.
  channel::ExecuteResult Execute(std::shared_ptr<channel::ISessionChannel> dataChannel,
                                 std::shared_ptr<base::ChanneledCancelFlag> cancelFlag);
  base::Result<void> InputStreamMessageHandler(const message::Message& msg);
  // Closes the target connection, if any.
  void Stop();

  // "host:port", an IPv6 literal in brackets.
  const std::string& TargetAddress() const { return address_; }
  int64_t SendInterval() const { return pause_.Interval(); }

  PortPlugin(std::string id, std::string targetHost, int portNumber, int32_t flowLimit);

 private:
  struct Conn;
  std::string WritePump();
  // Moves on to the next connection, or waits for the next input to dial again; false
  // when none came back.
  bool OnError(const base::Error& readError);
  std::shared_ptr<Conn> Current();
  // Writes input to the newest connection; when the target has closed it, to a new one.
  base::Result<void> WriteInput(std::string_view data);

  const std::string id_;
  const std::string targetHost_;
  const int portNumber_;
  const std::string address_;
  log::Entry logger_;
  channel::PumpPause pause_;
  std::shared_ptr<channel::ISessionChannel> dataChannel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Conn> conn_;
  // Connections dialled for input after the target closed the one before, while the pump
  // still read what that one had sent; the pump takes them in order.
  std::deque<std::shared_ptr<Conn>> next_;
  bool stopped_ = false;
  bool connReady_ = false;
  bool reconnectToPort_ = false;
  // The hand-over to the waiting pump: set once per wait; a cancellation stays.
  std::optional<std::optional<base::Error>> reconnectToPortErr_;
  bool cancelled_ = false;
};

}  // namespace morvex::port
