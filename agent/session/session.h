// Package session: one session task from its record to its end. Makes the shell or
// port plug-in, opens the session channel to "wss://<server host>/tarsk/session/backend",
// runs the plug-in and bounds the session's life. The registry of running sessions, the
// session report and the hand-over from the task fetch stand outside; they call in
// through RunSessionTask, StopSessionTask, CloseSessionChannel and ReportSessionFailure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/session/channel/channel.h"
#include "agent/session/port/port.h"
#include "agent/session/shell/shell.h"
#include "base/cancel_flag.h"
#include "base/error.h"

namespace morvex::session {

inline constexpr char kResultInitChannelFailed[] = "Init_channel_failed";
inline constexpr char kResultOpenChannelFailed[] = "Open_channel_failed";

// One session record of the task list (the fields the session uses).
struct SessionTaskInfo {
  std::string CmdContent;
  std::string Username;
  std::string Password;  // a stored password's name; not used
  std::string SessionId;
  std::string WebsocketUrl;  // only quoted in failure events, never dialled
  std::string TargetHost;
  std::string PortNumber;  // not empty makes the session a port forwarding
  int32_t FlowLimit = 0;   // bits per second
};

struct SessionTask {
  std::string taskId;
  std::string sessionId;
  std::string websocketUrl;
  std::string cmdContent;
  std::string username;
  std::string passwordName;
  std::string targetHost;
  std::string portNumber;
  int32_t flowLimit = 0;
  std::shared_ptr<channel::SessionChannel> sessionChannel;
  std::shared_ptr<shell::ShellPlugin> shellPlugin;
  std::shared_ptr<port::PortPlugin> portPlugin;
  std::shared_ptr<base::ChanneledCancelFlag> cancelFlag = base::NewChanneledCancelFlag();
};

// A task for the record, with a fresh cancel flag; the task id is the session id.
std::shared_ptr<SessionTask> NewSessionTask(const SessionTaskInfo& info);

struct SessionRunOptions {
  // Registers the task once its plug-in exists (the registry's AddSessionTask).
  std::function<void(const std::shared_ptr<SessionTask>&)> registerTask;
  // The server host; empty or failing ends the session "Init_channel_failed". Unset:
  // the selected server provider's domain.
  std::function<base::Result<std::string>()> serverHost;
  std::chrono::milliseconds pluginDelay{std::chrono::seconds(1)};
  std::chrono::milliseconds sessionLimit{std::chrono::hours(3)};
  channel::ChannelOptions channel;
  shell::ShellOptions shell;
};

// Runs the session to its end (or to the session limit: "Timeout" with no error, the
// plug-in left to the channel's idle watchdog) and gives its result code and error. The
// caller checked the registry for a duplicate first.
channel::ExecuteResult RunSessionTask(const std::shared_ptr<SessionTask>& task,
                                      const SessionRunOptions& options = {});

// Asks the session to end ("Notified").
void StopSessionTask(SessionTask& task);

// Closes the session channel when one was made.
void CloseSessionChannel(SessionTask& task);

// The task-failed and session-failed metrics events of a session that ended with an
// error, sent without waiting. sendEvent replaces the sending in tests.
struct FailureEvent {
  bool sessionFailed;  // else task-failed
  std::vector<std::string> keywords;
};
void ReportSessionFailure(const SessionTask& task, const channel::ExecuteResult& result,
                          const std::function<void(const FailureEvent&)>& sendEvent = {});

}  // namespace morvex::session
