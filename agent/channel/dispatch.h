// The message dispatch of the notification channels (package channel): OnRecvMsg answers
// every message the server sends over the virtio serial port (JSON commands of the guest
// agent protocol) or the notification web socket (kick command lines), starting the
// accepted actions on tasks of their own. Depends on kickvmhandle and checknet; the
// deregistration and the power actions are reached through DispatchHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/checknet/checknet.h"

namespace morvex::channel {

inline constexpr int kChannelGshell = 1;
inline constexpr int kChannelWebsocket = 2;

// The channels' message callback: (message, channel type) -> reply; an empty reply is not
// sent.
using OnReceiveMsg = std::function<std::string(const std::string&, int)>;

// The reply to one message; never fails. Channel type 2 is the web socket, every other
// value takes the JSON path.
std::string OnRecvMsg(const std::string& message, int channelType);

// {"error":{"class":"GenericError","desc":<desc>}}.
std::string BuildInvalidRet(std::string_view desc);

struct NetcheckReply {
  int Result = 0;
  int64_t Timestamp = 0;  // seconds since the Unix epoch
};
// The network check's most recent report when it offers one.
std::optional<NetcheckReply> LastNetcheckReply();

// The message of a channel as it may be logged or sent in a metrics event: the words after
// the first word "verify" (the special-region code) are left out; for a JSON command whose
// kick line is a verify, the command with that line masked.
std::string MaskForLog(std::string_view message, int channelType);

// What the dispatch does outside the kick handles.
struct DispatchHooks {
  // Withdraws the registration (hybrid::UnRegister) with its restart argument.
  std::function<void(bool)> unRegister;
  // Powers the machine off, or reboots it with true; returns at once.
  std::function<void(bool)> shutdown;
  // The network check's report on offer (checknet::RecentReport).
  std::function<std::optional<checknet::CheckReport>()> recentReport;
};
// The real deregistration and a logging stand-in of the power action.
DispatchHooks DefaultDispatchHooks();
DispatchHooks GetDispatchHooks();
void SetDispatchHooks(DispatchHooks hooks);

}  // namespace morvex::channel
