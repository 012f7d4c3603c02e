// Package process: the agent family's runner of external programs (task scripts, the
// plug-in manager program, service and update commands): ProcessCmd runs one program with
// an argument list in a process group of its own, under another user when asked, with a
// time-out, and reports exit code and run status; SafeBuffer collects output; the run-as
// user functions read user credentials and create the local administrator account.
// Depends on base (spawner and executil), common/log and processcollection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/executil.h"
#include "common/process/processcollection/processcollection.h"

namespace morvex::log {
class FieldLogger;
}  // namespace morvex::log

namespace morvex::process {

// Run statuses.
inline constexpr int kStatusSuccess = 0;  // the child ended by itself
inline constexpr int kStatusFail = 1;     // not started, not supervised or not waited for
inline constexpr int kStatusTimeout = 2;  // the runner killed it at the time-out

// "EOF": the end of a Reader's bytes.
const base::Error& ErrEOF();

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to size bytes into buf; ErrEOF at the end. Must not block without end.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
};

// A pipe whose reader is in this process (a task's output buffer), its write end handed to
// the child as it is. Once the child has its copy, the run closes this process's write end
// (ReleaseWriteEnd), so that the reader meets the end of the stream as soon as the child and
// its descendants are done with it and makes EndOfStream, a descriptor, readable.
class ReaderPipe {
 public:
  virtual ~ReaderPipe() = default;
  virtual int WriteEnd() const = 0;
  virtual void ReleaseWriteEnd() = 0;
  virtual int EndOfStream() const = 0;
};

// Where one of the child's standard streams goes to or comes from: the null device, a
// descriptor handed to the child as it is (the caller keeps it), a ReaderPipe (output), or a
// Writer (output) or Reader (input) on the other side of a pipe, served by a copier.
template <typename Peer>
class Stream {
 public:
  Stream() = default;
  Stream(Peer& peer) : peer_(&peer) {}  // NOLINT: a Writer is an Output, a Reader an Input
  static Stream Fd(int fd) {
    Stream s;
    s.fd_ = fd;
    return s;
  }
  static Stream Pipe(ReaderPipe& pipe) requires std::is_same_v<Peer, Writer> {
    Stream s;
    s.pipe_ = &pipe;
    return s;
  }
  int fd() const { return fd_; }
  Peer* peer() const { return peer_; }
  ReaderPipe* pipe() const { return pipe_; }

 private:
  int fd_ = -1;
  Peer* peer_ = nullptr;
  ReaderPipe* pipe_ = nullptr;
};
using Output = Stream<Writer>;
using Input = Stream<Reader>;

// A function applied to the child description just before start; an error ends the run.
using CmdOption = std::function<base::Result<void>(executil::Cmd&)>;

struct RunResult {
  int exitCode = 0;  // the exit status; -1 for a signal
  int status = kStatusSuccess;
  std::optional<base::Error> err;
};

// "cancelled before the start": SyncRun after Cancel.
const base::Error& ErrCancelledBeforeStart();

class ProcessCmd {
 public:
  explicit ProcessCmd(std::vector<CmdOption> options = {},
                      std::shared_ptr<processcollection::ProcessCollection> collection = nullptr);
  ProcessCmd(const ProcessCmd&) = delete;
  ProcessCmd& operator=(const ProcessCmd&) = delete;

  void SetUserInfo(std::string name) { user_name_ = std::move(name); }
  // The child gets "HOME=<dir>" as its last environment entry.
  void SetHomeDir(std::string dir) { homeDir_ = std::move(dir); }
  // KEY=value entries after the agent's environment (SyncRun only); a later one wins.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }

  // Runs and supervises commandName (looked up on PATH) with timeOut seconds (0 or less:
  // none). An empty workingDir keeps this process's one. Returns as soon as the child has
  // ended and every output stream read in this process (a copier's pipe, a ReaderPipe) has
  // met its end, at most 200 ms after the child's end while a descendant still holds one;
  // or, at the time-out, as soon as the kill was sent: exit code 1, status 2 and "timeout"
  // (the killed child is reaped in the background).
  RunResult SyncRun(const std::string& workingDir, const std::string& commandName,
                    const std::vector<std::string>& commandArguments, Output stdoutWriter = {},
                    Output stderrWriter = {}, Input stdinReader = {}, int timeOut = 0);
  // Runs as this process's user with its environment (plus "HOME=" when set), streams on
  // the null device: the wait error ("exit status N"), "error occurred starting the
  // command" or, after timeOut seconds, "cmd run timeout".
  base::Result<void> SyncRunSimple(const std::string& commandName,
                                   const std::vector<std::string>& commandArguments, int timeOut);
  // Kills the running child (through the collection when there is one). May be called
  // from another thread during a run; before a run it makes SyncRun refuse to start
  // (ErrCancelledBeforeStart), and a child being started at that moment is killed.
  base::Result<void> Cancel();
  // The pid of the started child, -1 when none was started.
  pid_t Pid() const;

  // The longest wait for the output streams after the child's end; benchmarks and tests
  // change it.
  void SetExitPauseForBenchmark(std::chrono::milliseconds pause) { exitPause_ = pause; }

 private:
  base::Result<void> Prepare(executil::Cmd& cmd, const std::vector<std::string>& extraEnv) const;
  base::Result<void> Publish(std::shared_ptr<executil::Cmd> cmd);
  // Kills the child alone, or through the collection, and leaves its reaping behind.
  void KillAtTimeOut(std::shared_ptr<executil::Cmd> cmd, const log::FieldLogger& logger);

  std::string user_name_;
  std::string homeDir_;
  std::vector<std::string> env_;
  std::vector<CmdOption> commandOptions_;
  std::shared_ptr<processcollection::ProcessCollection> collection_;
  std::chrono::milliseconds exitPause_{200};

  bool Cancelled() const;

  mutable std::mutex mu_;  // guards command_ and cancelled_ for Cancel and Pid
  std::shared_ptr<executil::Cmd> command_;
  bool cancelled_ = false;
};

// Runs command with its streams on the null device in a process group of its own and
// waits for it; at the time-out the child (not its group) is killed and still waited for.
// Exit code 0, -1 for a signal; status 2 after a time-out; the exit error ("exit status
// N"); "Starting process failed: <cause>" with exit code -1 and status 1.
RunResult SyncRunDetached(const std::string& command, const std::vector<std::string>& arguments,
                          int timeout);

// A growable byte buffer with a read position, for output that one writer produces and
// another thread reads.
class SafeBuffer final : public Writer, public Reader {
 public:
  base::Result<size_t> Write(std::string_view data) override;
  // Unread bytes up to size; when none are left the buffer is emptied and ErrEOF returned
  // (0 and no error for size 0).
  base::Result<size_t> Read(char* buf, size_t size) override;
  // The unread bytes, not consumed.
  std::string String() const;

 private:
  mutable std::mutex mutex_;
  std::string buffer_;
  size_t offset_ = 0;
};

// The numeric identity of a local user as "id" tells it: uid, gid and the supplementary
// groups in the order "id" prints them.
base::Result<base::Credentials> GetUserCredentials(const std::string& userName);
// Whether "id" knows the user: false with "encountered an error while checking for <name>:
// exit status N" when it says no, false and no error when it cannot run.
base::Result<bool> DoesUserExist(const std::string& userName);

// The default user of shell sessions and its sudoers file.
inline constexpr char kDefaultLocalAdminUser[] = "fyx-pellon-user";
inline constexpr char kSudoersFile[] = "/etc/sudoers.d/fyx-pellon-user";

// Creates the user with "useradd" (home directory, login shell "/sbin/nologin") unless it
// exists, then, when sudoersPath is not there yet, a sudoers file letting it run every
// command as anyone without a password, mode 0440 (an existing file only gets the mode).
base::Result<void> CreateLocalAdminUser(const std::string& userName,
                                        const std::string& sudoersPath = kSudoersFile);

}  // namespace morvex::process
