// Package shell: the shell session. Starts a command (by default "bash") on a new
// pseudo-terminal as a local user, writes the user's keystrokes into the terminal and
// streams its output back, paced to the session's flow limit and cut only at UTF-8
// character boundaries. What is typed and printed is never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/session/channel/channel.h"
#include "agent/session/message/message.h"
#include "base/cancel_flag.h"
#include "base/error.h"
#include "base/spawn.h"
#include "common/log/log.h"

namespace morvex::shell {

inline constexpr char kResultOpenPtyFailed[] = "Open_pty_failed";
inline constexpr char kResultProcessDataError[] = "Process_data_error";

struct ShellOptions {
  // Where the default user's sudoers file goes when the user is created.
  std::string sudoersPath = "/etc/sudoers.d/fyx-pellon-user";
  // The pause before the output pump's first read.
  std::chrono::milliseconds firstReadDelay{std::chrono::seconds(1)};
};

class ShellPlugin : public std::enable_shared_from_this<ShellPlugin> {
 public:
  static std::shared_ptr<ShellPlugin> NewShellPlugin(std::string id, std::string cmdContent,
                                                     std::string username, std::string passwordName,
                                                     int32_t flowLimit, ShellOptions options = {});

  // Runs the session until it ends; the error is the start's, if it failed.
  channel::ExecuteResult Execute(std::shared_ptr<channel::ISessionChannel> dataChannel,
                                 std::shared_ptr<base::ChanneledCancelFlag> cancelFlag);
  base::Result<void> InputStreamMessageHandler(const message::Message& msg);
  // Sets the terminal's size, or remembers it until the terminal runs.
  base::Result<void> SetSize(uint32_t cols, uint32_t rows);

  int64_t SendInterval() const { return pause_.Interval(); }

  ShellPlugin(std::string id, std::string cmdContent, std::string username, int32_t flowLimit,
              ShellOptions options);

  // Sends the whole UTF-8 characters of unprocessed + data as one output frame and keeps
  // an incomplete character at the end (at most 3 bytes) in unprocessed.
  static base::Result<void> ProcessStdoutData(channel::ISessionChannel& out, std::string_view data,
                                              std::string& unprocessed);

 private:
  struct Pty;
  base::Result<void> StartPty();
  std::string WritePump(std::shared_ptr<Pty> pty);
  void WaitPid();
  base::Result<void> Stop();
  std::shared_ptr<Pty> Terminal();

  const std::string id_;
  const std::string cmdContent_;
  const std::string username_;
  const ShellOptions options_;
  log::Entry logger_;
  channel::PumpPause pause_;
  std::shared_ptr<channel::ISessionChannel> dataChannel_;

  std::mutex mu_;  // guards the terminal, the remembered size and the process
  std::shared_ptr<Pty> pty_;
  uint32_t firstWsCol_ = 0, firstWsRow_ = 0;
  std::optional<base::Process> cmd_;
};

}  // namespace morvex::shell
