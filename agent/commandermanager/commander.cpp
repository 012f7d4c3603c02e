#include "agent/commandermanager/commander.h"

#include <fcntl.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "agent/commandermanager/processutil/processutil.h"
#include "agent/taskengine/taskerrors/taskerrors.h"
#include "base/executil.h"
#include "base/fd.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/wraptask.h"
#include "common/util/langutil/langutil.h"
#include "interprocess/messagebus/client/client.h"
#include "interprocess/protos/commander.grpc.pb.h"

extern char** environ;

namespace morvex::commandermanager {

using namespace std::chrono_literals;
using base::Fail;

namespace {

// A longer output line is logged cut.
constexpr std::size_t kMaxLine = 64 * 1024;
// A pid and white space.
constexpr std::size_t kMaxPidFile = 32;
constexpr std::size_t kMaxCmdline = 64 * 1024;
constexpr auto kPingLimit = 1s;
// Between asking a commander to restart its server and dialling it again.
constexpr auto kRestartPause = 1s;

// This process's environment with the bus and the token set (replacing inherited ones).
std::vector<std::string> CommanderEnvironment(const std::string& bus, const std::string& token) {
  constexpr std::string_view kBus = "QORV_AGENT_MESSAGEBUS=";
  constexpr std::string_view kToken = "QORV_HANDSHAKE_TOKEN=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(kBus) || entry.starts_with(kToken)) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kBus) + bus);
  env.push_back(std::string(kToken) + token);
  return env;
}

// Logs every line read from fd with from = name until the end or a read error; a line over
// kMaxLine is logged cut and the rest of it skipped. Closes fd at the end.
void ReadLines(base::UniqueFd fd, const log::Entry& logger, const char* name) {
  const log::Entry lines = logger.WithField("from", name);
  std::string line;
  bool cut = false;  // the current line was logged already; skipping to its end
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.Info(line);
    line.clear();
  };
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!cut) {
        // Until cut, the line holds at most kMaxLine bytes.
        line.append(piece.substr(0, kMaxLine + 1 - line.size()));
        if (line.size() > kMaxLine) {
          line = langutil::SafeTruncateStringInBytes(line, kMaxLine);
          lines.Info(line);
          line.clear();
          cut = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!cut) emit();
      cut = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!cut && !line.empty()) emit();
}

}  // namespace

// One start or attach: the first handshake result, and (for a started process) whether it
// has ended.
struct Commander::Attempt {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::optional<base::Error>> result;
  bool exited = false;
};

std::shared_ptr<Commander> Commander::NewCommander(CommanderConfig config) {
  return std::shared_ptr<Commander>(new Commander(std::move(config)));
}

Commander::Commander(CommanderConfig config)
    : config_(std::move(config)),
      logger_(log::GetLogger().WithField("commander", config_.CommanderName)) {}

log::Entry Commander::Logger() const {
  std::lock_guard lock(loggerLock_);
  return logger_;
}

void Commander::SetPidField(log::FieldValue pid) {
  std::lock_guard lock(loggerLock_);
  logger_ = logger_.WithField("commander-pid", std::move(pid));
}

base::Result<void> Commander::Start(const std::string& token) {
  std::lock_guard lock(l_);
  if (auto pid = findLiveProcess()) {
    auto attached = attachProcess(*pid, token);
    if (attached) {
      Logger().Info("Attached to existed process!");
      return {};
    }
    Logger().Error("Attach to existed process failed: ", attached.error().Message());
    if (::kill(*pid, SIGKILL) != 0) {
      Logger().Error("Kill existed process failed: ", base::Error::FromErrno("kill").Message());
    }
  }
  auto started = startProcess(token);
  if (!started) {
    Logger().Error("Start process failed: ", started.error().Message());
    return started;
  }
  Logger().Info("Process started!");
  return {};
}

// The pid in the pid file when it names a live process of this user whose first argument
// is the executable. The file is read only when it is a regular file itself, never through
// a link.
std::optional<pid_t> Commander::findLiveProcess() {
  auto text = base::ReadRegularFile(config_.PidFile, kMaxPidFile, false);
  if (!text) return std::nullopt;
  std::string_view digits = base::TrimAsciiSpace(*text);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1) return std::nullopt;
  if (!processutil::_pidAlive(pid)) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto cmdline = base::ReadRegularFile(proc + "/cmdline", kMaxCmdline);
  if (!cmdline) return std::nullopt;
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline->size();) {
    std::size_t nul = cmdline->find('\0', at);
    if (nul == std::string::npos) nul = cmdline->size();
    args.push_back(cmdline->substr(at, nul - at));
    at = nul + 1;
  }
  Logger().Infof("commander cmdline: [{}]", fmt::join(args, " "));
  if (args.empty() || base::TrimAsciiSpace(args[0]) != config_.CmdPath) return std::nullopt;
  return pid;
}

std::shared_ptr<Commander::Attempt> Commander::BeginAttempt(const std::string& token) {
  std::lock_guard lock(handshakeDoneLock_);
  handshakeToken_ = token;
  handshakeDone_ = std::make_shared<Attempt>();
  return handshakeDone_;
}

void Commander::EndAttempt() {
  std::lock_guard lock(handshakeDoneLock_);
  handshakeToken_.clear();
  handshakeDone_.reset();
}

base::Result<void> Commander::startProcess(const std::string& token) {
  Logger().Info("Try to start commander process");
  struct Ending {
    Commander* self;
    ~Ending() { self->EndAttempt(); }
  } ending{this};
  auto failed = [](const std::string& message) {
    return Fail(taskerrors::NewStartProcessFailedError(message));
  };
  // Declared here so that they are closed on every way out, a caught failure included.
  base::UniqueFd outRead, outWrite, errRead, errWrite;
  try {
    std::vector<std::string> argv = {config_.CmdPath, "run-server", "--pidfile",
                                     config_.PidFile, "--endpoint", config_.Endpoint.String()};
    base::SpawnOptions options;
    options.path = config_.CmdPath;
    options.env =
        CommanderEnvironment(messagebus::buses::GetCentralEndpoint(false).String(), token);
    options.processGroup = true;
    std::shared_ptr<Attempt> attempt = BeginAttempt(token);
    Logger().Info(fmt::format("{}", fmt::join(argv, " ")));
    options.argv = std::move(argv);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return failed("create stdout pipe failed, " + base::Error::FromErrno("pipe").Message());
    }
    outRead.Reset(fds[0]);
    outWrite.Reset(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return failed("create stderr pipe failed, " + base::Error::FromErrno("pipe").Message());
    }
    errRead.Reset(fds[0]);
    errWrite.Reset(fds[1]);
    options.stdio[0] = base::SpawnFd::Null();
    options.stdio[1] = base::SpawnFd::Of(outWrite.Get());
    options.stdio[2] = base::SpawnFd::Of(errWrite.Get());
    auto process = base::Spawn(options);
    if (!process) return failed("start process failed, " + process.error().Message());
    outWrite.Reset();
    errWrite.Reset();
    SetPidField(static_cast<int64_t>(process->Pid()));

    // A task that cannot be had leaves nothing behind: the process is killed (and reaped
    // when its last handle goes), the pipes close.
    auto abandon = [&](const base::Error& err) {
      (void)process->Signal(SIGKILL);
      return failed("start process failed, " + err.Message());
    };
    auto readers = std::make_shared<std::latch>(2);
    const log::Entry logger = Logger();
    struct Stream {
      base::UniqueFd* fd;
      const char* name;
    };
    for (Stream s : {Stream{&outRead, "stdout"}, Stream{&errRead, "stderr"}}) {
      auto fd = std::make_shared<base::UniqueFd>(std::move(*s.fd));
      auto started = base::StartWithDefaultPanicHandler([fd, logger, readers, name = s.name] {
        // Counted down however the reader ends, so the watcher still reaps.
        struct Done {
          std::latch& readers;
          ~Done() { readers.count_down(); }
        } done{*readers};
        ReadLines(std::move(*fd), logger, name);
      });
      if (!started) return abandon(started.error());
    }
    auto watched = base::StartWithDefaultPanicHandler([self = shared_from_this(), child = *process,
                                                       readers, attempt] {
      readers->wait();
      int status = child.Wait();
      if (status != 0) {
        self->Logger().WithError(executil::StatusError(status)).Error("commander process exited");
      } else {
        self->Logger().Info("commander process exited");
      }
      {
        std::lock_guard lock(attempt->mu);
        attempt->exited = true;
      }
      attempt->cv.notify_all();
      self->onExit();
    });
    if (!watched) return abandon(watched.error());

    Logger().Info("Waiting for connection");
    std::unique_lock lock(attempt->mu);
    attempt->cv.wait_until(lock, std::chrono::steady_clock::now() + config_.StartTimeout,
                           [&] { return attempt->result.has_value() || attempt->exited; });
    if (attempt->result) {
      if (*attempt->result) return failed("handshake failed, " + (*attempt->result)->Message());
      return {};
    }
    if (attempt->exited) return failed("process exited before handshake finishe");
    lock.unlock();
    (void)process->Signal(SIGKILL);
    return failed("timeout while commander start");
  } catch (const std::exception& e) {
    return failed(std::string("panic occurred, ") + e.what());
  } catch (...) {
    return failed("panic occurred, unknown failure");
  }
}

base::Result<void> Commander::attachProcess(pid_t pid, const std::string& token) {
  const log::Entry logger = Logger();
  logger.Info("Try attach commander process");
  const auto& endpoint = config_.Endpoint;
  auto connection = messagebus::client::ConnectWithTimeout(logger, endpoint.GetProtocol(),
                                                           endpoint.GetPath(), config_.DialTimeout);
  if (!connection) {
    std::vector<std::string> messages;
    logger.WithError(connection.error())
        .Error("Connect failed, try to restart commander grpc server");
    messages.push_back("connection failed, " + connection.error().Message());
    if (auto restarted = processutil::_restartServer(pid); !restarted) {
      logger.WithError(restarted.error()).Error("Restart commander grpc server failed");
      messages.push_back("restart server failed, " + restarted.error().Message());
    }
    std::this_thread::sleep_for(kRestartPause);
    connection = messagebus::client::ConnectWithTimeout(logger, endpoint.GetProtocol(),
                                                        endpoint.GetPath(), config_.DialTimeout);
    if (!connection) {
      logger.WithError(connection.error()).Error("Retry connect failed");
      messages.push_back("retry connection failed, " + connection.error().Message());
      return Fail(
          taskerrors::NewAttachProcessFailedError(fmt::format("{}", fmt::join(messages, ". "))));
    }
  }
  auto client = std::make_shared<CommanderClient>(std::move(*connection));
  auto done = handshake(client, token);
  if (!done) return done;

  SetPidField(static_cast<int64_t>(pid));
  auto polled = base::StartWithDefaultPanicHandler([self = shared_from_this(), pid] {
    processutil::PidWait(pid);
    self->onExit();
  });
  if (!polled) {
    return Fail(taskerrors::NewAttachProcessFailedError("watch process failed, " +
                                                        polled.error().Message()));
  }
  return {};
}

base::Result<void> Commander::handshake(const std::shared_ptr<CommanderClient>& client,
                                        const std::string& token) {
  struct Ending {
    Commander* self;
    const std::shared_ptr<CommanderClient>& client;
    ~Ending() {
      self->EndAttempt();
      client->Close();
    }
  } ending{this, client};
  std::shared_ptr<Attempt> attempt = BeginAttempt(token);
  const auto deadline = std::chrono::steady_clock::now() + config_.AttachTimeout;

  ::commander::HandshakeReq req;
  req.set_endpoint(messagebus::buses::GetCentralEndpoint(false).String());
  req.set_handshaketoken(token);
  ::commander::HandshakeResp resp;
  grpc::ClientContext call;
  call.set_deadline(messagebus::client::SystemDeadline(base::Context::WithDeadline(deadline)));
  auto stub = ::commander::Commander::NewStub(client->Connection());
  grpc::Status status = stub->Handshake(&call, req, &resp);
  if (!status.ok()) {
    return Fail(taskerrors::NewAttachProcessFailedError(
        "handshake request fail, " +
        commander::client::TransportErrorText(status.error_code(), status.error_message())));
  }
  if (resp.status().statuscode() != 0) {
    return Fail(taskerrors::NewAttachProcessFailedError("handshake request fail, " +
                                                        resp.status().errmessage()));
  }
  std::unique_lock lock(attempt->mu);
  if (!attempt->cv.wait_until(lock, deadline, [&] { return attempt->result.has_value(); })) {
    return Fail(taskerrors::NewAttachProcessFailedError("attach commander timeout"));
  }
  if (*attempt->result) {
    return Fail(taskerrors::NewStartProcessFailedError("handshake failed, " +
                                                       (*attempt->result)->Message()));
  }
  return {};
}

void Commander::HandShakeDone(const std::string& token) {
  std::lock_guard lock(handshakeDoneLock_);
  if (!handshakeDone_) return;
  std::optional<base::Error> result;
  // The tokens themselves never go into a message.
  if (token.empty()) {
    result = base::Error("invalid handshake token");
  } else if (token != handshakeToken_) {
    result = base::Error("handshake token not match");
  }
  {
    std::lock_guard attemptLock(handshakeDone_->mu);
    if (handshakeDone_->result) {
      Logger()
          .WithField("func", "HandShakeDone")
          .Error("handshake result dropped: the attempt has one");
      return;
    }
    handshakeDone_->result = std::move(result);
  }
  handshakeDone_->cv.notify_all();
}

void Commander::onExit() {
  Logger().Info("commander process exited");
  SetPidField("nil");
  {
    std::lock_guard lock(clientLock_);
    if (client_) client_->Close();
  }
  std::lock_guard lock(onExitLock_);
  for (const auto& [name, action] : exitFunc_) {
    Logger().Infof("call function {} when commander exit", name);
    if (action) action();
  }
}

base::Result<std::shared_ptr<CommanderClient>> Commander::CreateClient(const std::string& protocol,
                                                                       const std::string& path) {
  std::lock_guard lock(clientLock_);
  auto connection =
      messagebus::client::ConnectWithTimeout(Logger(), protocol, path, config_.DialTimeout);
  if (!connection) {
    return Fail(taskerrors::NewCreateClientFailedError(connection.error().Message()));
  }
  if (client_) client_->Close();
  client_ = std::make_shared<CommanderClient>(std::move(*connection));
  return client_;
}

base::Result<std::shared_ptr<CommanderClient>> Commander::Client() {
  std::lock_guard lock(clientLock_);
  if (!client_) return Fail(taskerrors::NewClientNotCreatedError("client is nil"));
  return client_;
}

bool Commander::IsRunning() {
  std::lock_guard lock(clientLock_);
  if (!client_) return false;
  auto reply = client_->Ping(base::Context::WithTimeout(kPingLimit));
  if (!reply) {
    Logger().Error("Ping failed: ", reply.error().Message());
    return false;
  }
  if (reply->statusCode != 0) {
    Logger().Error("Ping failed: ", reply->errMessage);
    return false;
  }
  return true;
}

void Commander::RegisterExitHandler(const std::string& name, std::function<void()> action) {
  std::lock_guard lock(onExitLock_);
  exitFunc_[name] = std::move(action);
}

void Commander::DeRegisterExitHandler(const std::string& name) {
  std::lock_guard lock(onExitLock_);
  exitFunc_.erase(name);
}

}  // namespace morvex::commandermanager
