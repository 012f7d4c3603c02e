// The notification web socket (channel type 2): "wss://" + server host +
// "/tarsk/notify_server". The server sends kick lines as messages; each is answered with
// one text message. The channel pings every minute, cools down after failed connections,
// reloads its root certificates once when the server's certificate is not trusted, and asks
// the channel manager for another channel once it can no longer read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/channel/channel.h"
#include "base/error.h"

namespace morvex::channel {

inline constexpr char kNotifyServerPath[] = "/tarsk/notify_server";

// The channel's limits and waits, and its reach into the channel manager; the defaults are
// the real ones, tests shorten the waits.
struct WebSocketChannelOptions {
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(45)};
  std::chrono::milliseconds pingInterval{std::chrono::seconds(60)};
  // A reply or ping the server does not take within this time fails and breaks the
  // connection (the reader then gives it up as after any broken connection).
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // After each failed read, and before the first selection of a switch.
  std::chrono::milliseconds readRetryWait{std::chrono::seconds(1)};
  // After each failed selection of a switch.
  std::chrono::milliseconds switchRetryWait{std::chrono::seconds(5)};
  // A selection (reason, failures unreported); empty: G_ChannelMgr()'s
  // SelectAvailableChannelAndReport.
  std::function<base::Result<void>(const std::string&, bool)> select;
  // The manager's current channel type; empty: G_ChannelMgr().GetCurrentChannelType.
  std::function<int()> currentChannelType;
  // The clock of the cool-down; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

std::shared_ptr<WebSocketChannel> NewWebsocketChannel(OnReceiveMsg callback,
                                                      WebSocketChannelOptions options);

}  // namespace morvex::channel
