#include "agent/session/shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/executil.h"
#include "base/fd.h"
#include "base/utf8.h"
#include "base/wraptask.h"
#include "common/process/process.h"
#include "common/util/jsonutil/bounded.h"
#include "common/util/stringutil/shellwords.h"

extern char** environ;

namespace morvex::shell {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultInterval = 40;
constexpr uint32_t kBitsPerRead = 8192;  // one 1024-byte read
constexpr int32_t kDefaultSpeed = 204800;
constexpr size_t kReadSize = 1024;
constexpr size_t kReaderBuffer = 4096;

// The largest size a terminal holds; larger ones are clamped to it.
constexpr uint32_t kMaxTerminalSize = 65535;

int64_t IntervalFor(int32_t limit) {
  if (limit <= 0) return kDefaultInterval;
  return message::SendIntervalFor(static_cast<uint32_t>(limit), kBitsPerRead)
      .value_or(kDefaultInterval);
}

// The environment of the shell: ours, then the overrides; a later entry of a name wins.
std::vector<std::string> ShellEnvironment(const std::string& home) {
  std::vector<std::string> order;
  std::map<std::string, std::string> values;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (values.emplace(name, entry).second) {
      order.push_back(name);
    } else {
      values[name] = std::move(entry);
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) put(*e);
  put("TERM=xterm-256color");
  const char* lang = getenv("LANG");
  if (lang == nullptr || *lang == '\0') put("LANG=C.UTF-8");
  put("HOME=" + home);
  std::vector<std::string> env;
  env.reserve(order.size());
  for (const auto& name : order) env.push_back(values[name]);
  return env;
}

base::Result<std::string> HomeOf(const std::string& user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{}, *found = nullptr;
  int rc;
  while ((rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "user: lookup username " + user));
  if (found == nullptr) return base::Fail(base::Errorf("user: unknown user {}", user));
  return std::string(pw.pw_dir);
}

}  // namespace

// The terminal's controlling side. Stop wakes the pump through the pipe; the descriptor
// is closed when the last holder lets go, so it is never reused under a reader.
struct ShellPlugin::Pty {
  base::UniqueFd master;
  base::UniqueFd wakeRead, wakeWrite;
  std::atomic<bool> closed{false};
};

std::shared_ptr<ShellPlugin> ShellPlugin::NewShellPlugin(std::string id, std::string cmdContent,
                                                         std::string username, std::string,
                                                         int32_t flowLimit, ShellOptions options) {
  return std::make_shared<ShellPlugin>(std::move(id), std::move(cmdContent), std::move(username),
                                       flowLimit, std::move(options));
}

ShellPlugin::ShellPlugin(std::string id, std::string cmdContent, std::string username,
                         int32_t flowLimit, ShellOptions options)
    : id_(std::move(id)),
      cmdContent_(std::move(cmdContent)),
      username_(std::move(username)),
      options_(std::move(options)),
      logger_(log::GetLogger().WithFields({{"sessionType", "shell"}, {"sessionId", id_}})),
      pause_(IntervalFor(flowLimit)) {
  logger_.Infof("Init send speed, channelId[{}] speed[{}]bps sendInterval[{}]ms\n", id_,
                flowLimit > 0 ? flowLimit : kDefaultSpeed, pause_.Interval());
}

std::shared_ptr<ShellPlugin::Pty> ShellPlugin::Terminal() {
  std::lock_guard lock(mu_);
  return pty_;
}

base::Result<void> ShellPlugin::StartPty() {
  std::vector<std::string> argv = {"bash"};
  if (!cmdContent_.empty()) {
    auto words = stringutil::SplitShellWords(cmdContent_);
    if (!words)
      return base::Fail(base::Errorf("split command content failed: {}", words.error().Message()));
    if (words->empty()) throw std::runtime_error("the command line holds no words");
    argv = std::move(*words);
  }
  auto path = executil::LookPath(argv[0]);
  if (!path) return base::Fail(path.error());

  std::string user = username_;
  if (user.empty()) {
    user = process::kDefaultLocalAdminUser;
    (void)process::CreateLocalAdminUser(user, options_.sudoersPath);
  } else {
    auto exists = process::DoesUserExist(user);
    if (!exists || !*exists) {
      return base::Fail(
          base::Errorf("failed to start pty since RunAs user {} does not exist", user));
    }
  }
  auto credentials = process::GetUserCredentials(user);
  if (!credentials) return base::Fail(credentials.error());
  auto home = HomeOf(user);
  if (!home) return base::Fail(home.error());
  logger_.Infof("Home directory of user `{}`: {}", user, *home);

  // A size that came first is the terminal's from its start, before the command can
  // read it; it is applied again below, with any that came meanwhile.
  winsize initial{};
  {
    std::lock_guard lock(mu_);
    initial.ws_col = static_cast<unsigned short>(std::min(firstWsCol_, kMaxTerminalSize));
    initial.ws_row = static_cast<unsigned short>(std::min(firstWsRow_, kMaxTerminalSize));
  }
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &initial) != 0) {
    auto err = base::Error::FromErrno("open pty");
    logger_.Errorf("Failed to start pty: {}\n", err.Message());
    return base::Fail(base::Errorf("Failed to start pty: {}\n", err.Message()));
  }
  auto pty = std::make_shared<Pty>();
  pty->master.Reset(master);
  base::UniqueFd slaveFd(slave);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno("pipe"));
  pty->wakeRead.Reset(wake[0]);
  pty->wakeWrite.Reset(wake[1]);

  base::SpawnOptions spawn;
  spawn.path = *path;
  spawn.argv = argv;
  spawn.env = ShellEnvironment(*home);
  spawn.dir = *home;
  spawn.credentials = std::move(*credentials);
  for (auto& fd : spawn.stdio) fd = base::SpawnFd::Of(slave);
  spawn.session = true;
  spawn.controllingTerminal = slave;
  auto process = base::Spawn(spawn);
  if (!process) {
    logger_.Errorf("Failed to start pty: {}\n", process.error().Message());
    return base::Fail(base::Errorf("Failed to start pty: {}\n", process.error().Message()));
  }
  std::optional<std::pair<uint32_t, uint32_t>> remembered;
  {
    std::lock_guard lock(mu_);
    cmd_ = *process;
    pty_ = pty;
    if (firstWsCol_ != 0) remembered.emplace(firstWsCol_, firstWsRow_);
  }
  if (remembered) return SetSize(remembered->first, remembered->second);
  return {};
}

base::Result<void> ShellPlugin::SetSize(uint32_t cols, uint32_t rows) {
  std::unique_lock lock(mu_);
  if (!pty_) {
    firstWsCol_ = cols;
    firstWsRow_ = rows;
    return {};
  }
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(std::min(cols, kMaxTerminalSize));
  ws.ws_row = static_cast<unsigned short>(std::min(rows, kMaxTerminalSize));
  if (ioctl(pty_->master.Get(), TIOCSWINSZ, &ws) != 0) {
    auto err = base::Error::FromErrno("ioctl TIOCSWINSZ");
    logger_.Errorf("set pty size failed: {}", err.Message());
    return base::Fail(base::Errorf("set pty size failed: {}", err.Message()));
  }
  return {};
}

channel::ExecuteResult ShellPlugin::Execute(std::shared_ptr<channel::ISessionChannel> dataChannel,
                                            std::shared_ptr<base::ChanneledCancelFlag> cancelFlag) {
  channel::ExecuteResult result{channel::kResultOk, std::nullopt};
  try {
    dataChannel_ = std::move(dataChannel);
    logger_.Info("start pty");
    if (auto started = StartPty(); !started) {
      logger_.Errorf("Unable to start shell: {}", started.error().Message());
      result = {kResultOpenPtyFailed, started.error()};
    } else {
      logger_.Info("start pty success");
      auto self = shared_from_this();
      logger_.Infof("Plugin {} started", id_);
      channel::PumpOutcome outcome = channel::RunUntilCanceled(
          [self, pty = Terminal()] { return self->WritePump(pty); }, cancelFlag, logger_);
      result.code = outcome.code;
      if (outcome.canceled) {
        logger_.Info("The session was cancelled");
      } else {
        logger_.Info("Plugin  done", id_, outcome.code);
      }
      WaitPid();
    }
  } catch (const std::exception& e) {
    logger_.Errorf("Error occurred while executing plugin {}: \n{}", id_, e.what());
    result = {channel::kResultUnknownError, base::Error(e.what())};
  }
  logger_.Info("stop in run ShellPlugin");
  if (auto r = Stop(); !r)
    logger_.Errorf("Error occurred while closing pty: {}", r.error().Message());
  return result;
}

void ShellPlugin::WaitPid() {
  std::optional<base::Process> process;
  {
    std::lock_guard lock(mu_);
    process = cmd_;
  }
  if (!process) return;
  auto started =
      base::StartWithDefaultPanicHandler([process = *process, logger = logger_, id = id_] {
        try {
          logger.Info("stop in run waitPid");
          (void)process.Signal(SIGKILL);
          process.Wait();
        } catch (const std::exception& e) {
          logger.Errorf("Error occurred while executing plugin {}: \n{}", id, e.what());
        }
      });
  if (!started) {
    // The shell still ends; it is reaped by whoever holds it last.
    logger_.WithError(started.error()).Error("Start the wait for the shell failed");
    (void)process->Signal(SIGKILL);
  }
}

base::Result<void> ShellPlugin::Stop() {
  logger_.Info("Stopping pty");
  std::shared_ptr<Pty> pty;
  {
    std::lock_guard lock(mu_);
    pty = std::move(pty_);
  }
  pause_.Stop();
  if (!pty || pty->closed.exchange(true)) return {};
  char wake = 1;
  if (::write(pty->wakeWrite.Get(), &wake, 1) < 0) {
    return base::Fail(base::Error::FromErrno("unable to close ptyFile."));
  }
  return {};
}

std::string ShellPlugin::WritePump(std::shared_ptr<Pty> pty) {
  try {
    std::string unprocessed;
    std::string buffer(kReaderBuffer, '\0');
    size_t start = 0, end = 0;
    auto closed = [&] {
      logger_.Debug("Failed to read from pty master: file already closed");
      return channel::kResultOk;
    };
    if (!pause_.WaitFor(options_.firstReadDelay)) return closed();
    for (;;) {
      if (start == end) {
        pollfd fds[2] = {{pty->master.Get(), POLLIN, 0}, {pty->wakeRead.Get(), POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents != 0) || pty->closed.load()) return closed();
        ssize_t got = ::read(pty->master.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // EIO once the terminal's other side is gone: the end of the output.
          logger_.Debugf("Failed to read from pty master: {}",
                         got == 0 ? "EOF" : std::strerror(errno));
          return channel::kResultOk;
        }
        start = 0;
        end = static_cast<size_t>(got);
      }
      size_t take = std::min(kReadSize, end - start);
      std::string_view chunk(buffer.data() + start, take);
      start += take;
      // Output waits for the channel a reconnect brings back; once it is closed for good,
      // output is dropped until the session ends.
      if (!channel::AwaitOpen(*dataChannel_, pause_) && pause_.Stopped()) return closed();
      if (auto r = ProcessStdoutData(*dataChannel_, chunk, unprocessed); !r) {
        logger_.Errorf("Error processing stdout data, {}", r.error().Message());
        return kResultProcessDataError;
      }
      if (!pause_.Wait()) return closed();
    }
  } catch (const std::exception& e) {
    logger_.Info("WritePump thread crashed with message: \n", e.what());
    return kResultProcessDataError;
  }
}

base::Result<void> ShellPlugin::ProcessStdoutData(channel::ISessionChannel& out,
                                                  std::string_view data, std::string& unprocessed) {
  std::string joined = unprocessed + std::string(data);
  std::string_view rest = joined;
  size_t complete = 0;
  while (complete < rest.size()) {
    utf8::Decoded d = utf8::DecodeOne(rest, complete);
    if (d.invalid && rest.size() - complete < 4) break;  // maybe the start of a character
    complete += d.size;
  }
  unprocessed = std::string(rest.substr(complete));
  if (auto r = out.SendStreamDataMessage(rest.substr(0, complete)); !r) {
    return base::Fail(base::Errorf("unable to send stream data message: {}", r.error().Message()));
  }
  return {};
}

base::Result<void> ShellPlugin::InputStreamMessageHandler(const message::Message& msg) {
  auto pty = Terminal();
  if (!pty) {
    if (msg.MessageType != message::kSetSize) {
      logger_.Trace("Pty unavailable. Reject incoming message packet");
      return {};
    }
  }
  switch (msg.MessageType) {
    case message::kInputStreamData: {
      std::string_view data = msg.Payload;
      while (!data.empty()) {
        ssize_t n = pty->closed.load() ? -1 : ::write(pty->master.Get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          base::Error err = pty->closed.load() ? base::Error("write /dev/ptmx: file already closed")
                                               : base::Error::FromErrno("write /dev/ptmx");
          logger_.Errorf("Unable to write to stdin, err: {}.", err.Message());
          return base::Fail(err);
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return {};
    }
    case message::kSetSize: {
      auto json = jsonutil::ParseBounded(msg.Payload);
      auto field = [&](const char* key) -> std::optional<uint32_t> {
        if (!json.is_object() || !json.contains(key)) return 0;
        const auto& v = json[key];
        if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return std::nullopt;
        return v.get<uint32_t>();
      };
      auto cols = field("cols"), rows = field("rows");
      if (json.is_discarded() || !json.is_object() || !cols || !rows) {
        base::Error err("invalid size message");
        logger_.Errorf("Invalid size message: {}", err.Message());
        return base::Fail(err);
      }
      if (auto r = SetSize(*cols, *rows); !r) {
        logger_.Errorf("Unable to set pty size: {}", r.error().Message());
        return r;
      }
      return {};
    }
    case message::kStatus:
      channel::ApplyFlowLimit(msg, kBitsPerRead, pause_, id_, logger_);
      return {};
    default:
      return {};
  }
}

}  // namespace morvex::shell
