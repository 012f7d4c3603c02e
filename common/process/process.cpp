#include "common/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/wraptask.h"
#include "common/log/log.h"

extern char** environ;

namespace morvex::process {
namespace {

using base::Error;
using base::Result;
using base::UniqueFd;

const Error& ErrStartCommand() {
  static const Error kErr("error occurred starting the command");
  return kErr;
}

const Error& ErrCmdRunTimeout() {
  static const Error kErr("cmd run timeout");
  return kErr;
}

Result<void> MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(Error::FromErrno("pipe"));
  readEnd.Reset(p[0]);
  writeEnd.Reset(p[1]);
  return {};
}

// Moves bytes between a pipe to or from the child and a Writer or Reader on a thread of
// its own, until the stream ends or Stop: a stopped output copier first takes what the
// pipe holds at that moment, but never waits for more (a surviving grandchild may keep
// the pipe open for ever). An output copier makes Ended readable once its pipe has met
// its end and every byte went to the Writer.
class Copier {
 public:
  static Result<std::unique_ptr<Copier>> ForOutput(UniqueFd from, Writer& to) {
    auto c = Make();
    if (!c) return c;
    (*c)->pipe_ = std::move(from);
    if (auto started = (*c)->Start([self = c->get(), &to] { self->CopyOut(to); }); !started) {
      return base::Fail(started.error());
    }
    return c;
  }
  static Result<std::unique_ptr<Copier>> ForInput(Reader& from, UniqueFd to) {
    auto c = Make();
    if (!c) return c;
    (*c)->pipe_ = std::move(to);
    (void)::fcntl((*c)->pipe_.Get(), F_SETFL, O_NONBLOCK);
    if (auto started = (*c)->Start([self = c->get(), &from] { self->CopyIn(from); }); !started) {
      return base::Fail(started.error());
    }
    return c;
  }
  ~Copier() { Stop(); }
  int Ended() const { return ended_.Get(); }
  void Stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
    thread_.join();
  }

 private:
  static Result<std::unique_ptr<Copier>> Make() {
    std::unique_ptr<Copier> c(new Copier);
    c->stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    c->ended_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!c->stop_ || !c->ended_) return base::Fail(Error::FromErrno("eventfd"));
    return c;
  }

  // The copier's thread; when none can be had the run does not start.
  Result<void> Start(std::function<void()> copy) {
    auto thread = base::StartJoinableWithDefaultPanicHandler(
        [copy = std::move(copy)](std::stop_token) { copy(); });
    if (!thread) return base::Fail(base::Errorf("copy the command's stream: {}", thread.error()));
    thread_ = std::move(*thread);
    return {};
  }

  // 0: stopped, 1: the pipe is ready.
  int Await(short events) {
    while (true) {
      pollfd p[2] = {{stop_.Get(), POLLIN, 0}, {pipe_.Get(), events, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[0].revents != 0) return 0;
      return 1;
    }
  }

  void CopyOut(Writer& to) {
    char buf[32768];
    while (Await(POLLIN) == 1) {
      ssize_t n = ::read(pipe_.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        uint64_t one = 1;
        (void)!::write(ended_.Get(), &one, sizeof one);
        return;
      }
      (void)to.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    int left = 0;
    if (::ioctl(pipe_.Get(), FIONREAD, &left) != 0) return;
    while (left > 0) {
      ssize_t n = ::read(pipe_.Get(), buf, std::min(sizeof buf, static_cast<size_t>(left)));
      if (n <= 0) return;
      (void)to.Write(std::string_view(buf, static_cast<size_t>(n)));
      left -= static_cast<int>(n);
    }
  }

  void CopyIn(Reader& from) {
    // A child that closed its input gives EPIPE here, not a signal for the process.
    sigset_t pipeSig;
    sigemptyset(&pipeSig);
    sigaddset(&pipeSig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);
    char buf[32768];
    while (true) {
      auto got = from.Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      std::string_view rest(buf, *got);
      while (!rest.empty()) {
        if (Await(POLLOUT) == 0) return;
        ssize_t n = ::write(pipe_.Get(), rest.data(), rest.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
    pipe_.Reset();  // the child's end of input
  }

  Copier() = default;
  UniqueFd pipe_;
  UniqueFd stop_;
  UniqueFd ended_;
  std::jthread thread_;
};

// The pipes and copiers of one run's streams.
struct Streams {
  std::vector<std::unique_ptr<Copier>> copiers;  // output copiers first
  size_t outputCopiers = 0;
  std::vector<ReaderPipe*> pipes;   // each once
  std::vector<UniqueFd> childEnds;  // closed here once the child has them

  // The child has its copies: only the child and its descendants hold the write ends now.
  void Started() {
    childEnds.clear();
    for (ReaderPipe* p : pipes) p->ReleaseWriteEnd();
  }
  // Waits until every output stream read in this process has met its end, at most bound.
  void AwaitEnds(std::chrono::milliseconds bound) const {
    std::vector<pollfd> ends;
    for (size_t i = 0; i < outputCopiers; ++i) ends.push_back({copiers[i]->Ended(), POLLIN, 0});
    for (ReaderPipe* p : pipes) ends.push_back({p->EndOfStream(), POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ends.empty()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      int r = ::poll(ends.data(), ends.size(),
                     static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      std::erase_if(ends, [](const pollfd& p) { return p.revents != 0; });
    }
  }
  void Stop() {
    for (auto& c : copiers) c->Stop();
  }
};

Result<void> ConnectStreams(executil::Cmd& cmd, Output out, Output err, Input in,
                            Streams& streams) {
  auto output = [&](Output o, int& fd, int sameAs) -> Result<void> {
    if (ReaderPipe* pipe = o.pipe()) {
      fd = pipe->WriteEnd();
      if (std::find(streams.pipes.begin(), streams.pipes.end(), pipe) == streams.pipes.end()) {
        streams.pipes.push_back(pipe);
      }
      return {};
    }
    if (o.peer() == nullptr) {
      fd = o.fd();
      return {};
    }
    if (sameAs >= 0) {
      fd = sameAs;
      return {};
    }
    UniqueFd r, w;
    if (auto made = MakePipe(r, w); !made) return made;
    auto copier = Copier::ForOutput(std::move(r), *o.peer());
    if (!copier) return base::Fail(copier.error());
    streams.copiers.push_back(std::move(*copier));
    ++streams.outputCopiers;
    fd = w.Get();
    streams.childEnds.push_back(std::move(w));
    return {};
  };
  if (auto r = output(out, cmd.StdoutFd, -1); !r) return r;
  // One writer for both streams gets one pipe, so their bytes keep their order.
  bool shared = err.peer() != nullptr && err.peer() == out.peer();
  if (auto r = output(err, cmd.StderrFd, shared ? cmd.StdoutFd : -1); !r) return r;
  if (in.peer() == nullptr) {
    cmd.StdinFd = in.fd();
    return {};
  }
  UniqueFd r, w;
  if (auto made = MakePipe(r, w); !made) return made;
  auto copier = Copier::ForInput(*in.peer(), std::move(w));
  if (!copier) return base::Fail(copier.error());
  streams.copiers.push_back(std::move(*copier));
  cmd.StdinFd = r.Get();
  streams.childEnds.push_back(std::move(r));
  return {};
}

// Each key once, with the value of its last entry, in the order of those last entries.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;  // views into env, which stays as it is
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view key = std::string_view(*it).substr(0, it->find('='));
    if (seen.insert(key).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string CommandLine(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  return line;
}

// The outcome of a finished Wait: the exit code, or nothing when there is no end state.
std::optional<int> ExitCode(const Result<void>& waited) {
  if (waited) return 0;
  if (const auto* exit = waited.error().As<executil::ExitError>()) return exit->exitCode;
  return std::nullopt;
}

// Waits for the child's end at most timeOutSeconds (0 or less: without limit) on the
// calling thread and returns the wait's result; nothing when the time ran out.
std::optional<Result<void>> AwaitEnd(const std::shared_ptr<executil::Cmd>& cmd,
                                     int timeOutSeconds) {
  const base::Process proc = *cmd->Process();
  const auto deadline =
      timeOutSeconds > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeOutSeconds)
                         : std::chrono::steady_clock::time_point::max();
  while (!proc.TryWait()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    int wait = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      wait = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), INT_MAX));
    }
    // Without a process descriptor (an old kernel), look again every 10 ms.
    if (proc.PidFd() < 0) wait = wait < 0 ? 10 : std::min(wait, 10);
    pollfd p{proc.PidFd(), POLLIN, 0};
    (void)::poll(&p, proc.PidFd() < 0 ? 0 : 1, wait);
  }
  return cmd->Wait();
}

// After a time-out the run does not wait for the killed child: it is reaped here once
// it ends (or, when no thread can be had, by the last owner of cmd).
void ReapLater(std::shared_ptr<executil::Cmd> cmd) {
  (void)base::StartWithDefaultPanicHandler([cmd = std::move(cmd)] { (void)cmd->Wait(); });
}

}  // namespace

const Error& ErrEOF() {
  static const Error kErr("EOF");
  return kErr;
}

ProcessCmd::ProcessCmd(std::vector<CmdOption> options,
                       std::shared_ptr<processcollection::ProcessCollection> collection)
    : commandOptions_(std::move(options)), collection_(std::move(collection)) {}

Result<void> ProcessCmd::Prepare(executil::Cmd& cmd,
                                 const std::vector<std::string>& extraEnv) const {
  cmd.Setpgid = true;
  if (!extraEnv.empty() || !homeDir_.empty()) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    if (!homeDir_.empty()) env.push_back("HOME=" + homeDir_);
    cmd.Env = DedupEnv(env);
  }
  for (const auto& option : commandOptions_) {
    if (auto r = option(cmd); !r) return r;
  }
  return {};
}

Result<void> ProcessCmd::Publish(std::shared_ptr<executil::Cmd> cmd) {
  bool cancelled;
  {
    std::lock_guard lock(mu_);
    command_ = cmd;
    cancelled = cancelled_;
  }
  // A Cancel that came while the child was being started kills it now.
  if (cancelled) (void)cmd->Signal(SIGKILL);
  if (!collection_) return {};
  if (auto added = collection_->AddProcess(*cmd->Process()); !added) {
    log::GetLogger().WithError(added.error()).Error("add process into collection failed");
    (void)cmd->Signal(SIGKILL);
    return base::Fail(base::Errorf("add process into collection failed: {}", added.error()));
  }
  return {};
}

void ProcessCmd::KillAtTimeOut(std::shared_ptr<executil::Cmd> cmd, const log::FieldLogger& logger) {
  logger.Error("Timeout in run command.");
  if (collection_) {
    if (auto killed = collection_->KillAll(); !killed) {
      logger.WithError(killed.error()).Error("kill all process in collection failed");
    }
  } else {
    (void)cmd->Signal(SIGKILL);
  }
  ReapLater(std::move(cmd));
}

RunResult ProcessCmd::SyncRun(const std::string& workingDir, const std::string& commandName,
                              const std::vector<std::string>& commandArguments, Output stdoutWriter,
                              Output stderrWriter, Input stdinReader, int timeOut) {
  const log::FieldLogger& logger = log::GetLogger();
  auto cmd = std::make_shared<executil::Cmd>(executil::Command(commandName, commandArguments));
  cmd->Dir = workingDir;
  if (auto prepared = Prepare(*cmd, env_); !prepared) {
    return {0, kStatusFail, prepared.error()};
  }
  if (!user_name_.empty()) {
    logger.Info("addCredential");
    auto credentials = GetUserCredentials(user_name_);
    if (!credentials) return {0, kStatusFail, credentials.error()};
    cmd->Credential = std::move(*credentials);
  }
  if (Cancelled()) return {0, kStatusFail, ErrCancelledBeforeStart()};
  Streams streams;
  if (auto connected = ConnectStreams(*cmd, stdoutWriter, stderrWriter, stdinReader, streams);
      !connected) {
    return {1, kStatusFail, connected.error()};
  }
  if (auto started = cmd->Start(); !started) {
    logger.WithError(started.error()).Error("error occurred starting the command");
    return {1, kStatusFail, started.error()};
  }
  streams.Started();
  if (auto published = Publish(cmd); !published) return {1, kStatusFail, published.error()};
  if (collection_) {
    logger.Infof("add process {} into collection {} success", cmd->Pid(), collection_->Name());
  }

  auto waited = AwaitEnd(cmd, timeOut);
  if (!waited) KillAtTimeOut(cmd, logger.WithField("command", commandName));
  // A child started in the terminal's foreground hands it back to this process's group.
  if (cmd->ForegroundTerminal >= 0)
    (void)base::SetForegroundGroup(cmd->ForegroundTerminal, ::getpgrp());
  RunResult result;
  if (waited) {
    logger.WithField("command", commandName).Info("Command completed.");
    auto exitCode = ExitCode(*waited);
    if (!exitCode) {
      streams.Stop();
      return {1, kStatusFail, waited->error()};
    }
    if (!*waited) {
      logger.WithField("processState", waited->error().Message())
          .WithError(waited->error())
          .Error("Wait for the process failed although its end state is valid");
    }
    // Output still on its way to a writer may arrive meanwhile; a descendant that keeps a
    // stream open is not waited for beyond the pause.
    streams.AwaitEnds(exitPause_);
    result = {*exitCode, kStatusSuccess, std::nullopt};
  } else {
    result = {1, kStatusTimeout, Error("timeout")};
  }
  streams.Stop();
  if (collection_) (void)collection_->Dispose();
  return result;
}

Result<void> ProcessCmd::SyncRunSimple(const std::string& commandName,
                                       const std::vector<std::string>& commandArguments,
                                       int timeOut) {
  auto cmd = std::make_shared<executil::Cmd>(executil::Command(commandName, commandArguments));
  const log::Entry logger = log::GetLogger().WithFields(
      {{"command", CommandLine(commandName, commandArguments)}, {"timeout", timeOut}});
  logger.Info("Run command");
  if (auto prepared = Prepare(*cmd, {}); !prepared) return prepared;
  if (auto started = cmd->Start(); !started) {
    logger.WithError(started.error()).Error("error occurred starting the command");
    return base::Fail(ErrStartCommand());
  }
  if (auto published = Publish(cmd); !published) return published;
  if (collection_) logger.Infof("add process {} into collection", cmd->Pid());

  auto waited = AwaitEnd(cmd, timeOut);
  Result<void> result;
  if (waited) {
    logger.Info("Process completed.");
    if (!*waited) logger.WithError(waited->error()).Info("error in run command");
    result = *waited;
  } else {
    KillAtTimeOut(cmd, logger);
    result = base::Fail(ErrCmdRunTimeout());
  }
  if (collection_) (void)collection_->Dispose();
  return result;
}

bool ProcessCmd::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

const base::Error& ErrCancelledBeforeStart() {
  static const base::Error err("cancelled before the start");
  return err;
}

Result<void> ProcessCmd::Cancel() {
  std::shared_ptr<executil::Cmd> cmd;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cmd = command_;
  }
  if (collection_) return collection_->KillAll();
  if (!cmd) return {};
  if (auto killed = cmd->Signal(SIGKILL); !killed) {
    return base::Fail(base::Errorf("Failed to kill process {}: {}", cmd->Pid(), killed.error()));
  }
  return {};
}

pid_t ProcessCmd::Pid() const {
  std::lock_guard lock(mu_);
  return command_ ? command_->Pid() : -1;
}

RunResult SyncRunDetached(const std::string& command, const std::vector<std::string>& arguments,
                          int timeout) {
  auto cmd = std::make_shared<executil::Cmd>(executil::Command(command, arguments));
  cmd->Setpgid = true;
  if (auto started = cmd->Start(); !started) {
    return {-1, kStatusFail, base::Wrapf(started.error(), "Starting process failed")};
  }
  int status = kStatusSuccess;
  auto waited = AwaitEnd(cmd, timeout);
  if (!waited) {
    // The child alone, not its group; it is still waited for.
    (void)cmd->Signal(SIGKILL);
    status = kStatusTimeout;
    waited = AwaitEnd(cmd, 0);
  }
  if (*waited) return {0, status, std::nullopt};
  if (auto exitCode = ExitCode(*waited)) return {*exitCode, status, waited->error()};
  return {-1, kStatusFail, waited->error()};
}

Result<size_t> SafeBuffer::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  buffer_.append(data);
  return data.size();
}

Result<size_t> SafeBuffer::Read(char* buf, size_t size) {
  std::lock_guard lock(mutex_);
  if (offset_ >= buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
    if (size == 0) return 0;
    return base::Fail(ErrEOF());
  }
  size_t n = std::min(size, buffer_.size() - offset_);
  std::memcpy(buf, buffer_.data() + offset_, n);
  offset_ += n;
  return n;
}

std::string SafeBuffer::String() const {
  std::lock_guard lock(mutex_);
  return buffer_.substr(offset_);
}

}  // namespace morvex::process
