#include "service/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/fd.h"

namespace morvex::service {
namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm;
}

// One connection to the local system log.
class sysLogger final : public Logger {
 public:
  sysLogger(std::string tag, base::Chan<base::Error>* errs, std::vector<std::string> sockets)
      : tag_(std::move(tag)), errs_(errs), sockets_(std::move(sockets)) {}

  base::Result<void> Connect() {
    std::lock_guard lock(mu_);
    return ConnectLocked();
  }

  base::Result<void> Write(LogSeverity severity, const std::string& message) override {
    int priority = 6;  // facility 0 | info
    if (severity == LogSeverity::kError) priority = 3;
    if (severity == LogSeverity::kWarning) priority = 4;
    auto sent = Send(priority, message);
    if (!sent && errs_ != nullptr) errs_->Send(sent.error());
    return sent;
  }

 private:
  base::Result<void> ConnectLocked() {
    fd_.Reset();
    std::string lastError = "no system log socket";
    for (const auto& path : sockets_) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof(addr.sun_path)) continue;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        base::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (!fd) return base::Fail(base::Error::FromErrno("system log: socket"));
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
          fd_ = std::move(fd);
          return {};
        }
        lastError = fmt::format("dial {}: {}", path, base::ErrnoText(errno));
      }
    }
    return base::Fail(base::Errorf("system log unreachable: {}", lastError));
  }

  base::Result<void> Send(int priority, const std::string& message) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = LocalNow();
    std::string line =
        fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: {}", priority, kMonths[tm.tm_mon],
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tag_, ::getpid(), message);
    if (line.empty() || line.back() != '\n') line += '\n';

    std::lock_guard lock(mu_);
    // One reconnect when the log service went away since the last message.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!fd_) {
        auto connected = ConnectLocked();
        if (!connected) return connected;
      }
      ssize_t n = ::send(fd_.Get(), line.data(), line.size(), MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(line.size())) return {};
      auto err = n < 0 ? base::Error::FromErrno("write to system log")
                       : base::Errorf("write to system log: short write");
      fd_.Reset();
      if (attempt == 1) return base::Fail(err);
    }
    return {};
  }

  std::string tag_;
  base::Chan<base::Error>* errs_;
  std::vector<std::string> sockets_;
  std::mutex mu_;
  base::UniqueFd fd_;
};

}  // namespace

base::Result<void> consoleLogger::Write(LogSeverity severity, const std::string& message) {
  const char* prefix = "I: ";
  if (severity == LogSeverity::kError) prefix = "E: ";
  if (severity == LogSeverity::kWarning) prefix = "W: ";
  std::tm tm = LocalNow();
  std::string line =
      fmt::format("{}{:02}:{:02}:{:02} {}", prefix, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (message.empty() || message.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  return {};
}

std::shared_ptr<Logger> ConsoleLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<consoleLogger>(stderr);
  return logger;
}

std::vector<std::string> DefaultSyslogSockets() {
  return {"/dev/log", "/var/run/syslog", "/var/run/log"};
}

base::Result<std::shared_ptr<Logger>> NewSysLogger(const std::string& tag,
                                                   base::Chan<base::Error>* errs,
                                                   const std::vector<std::string>& sockets) {
  auto logger = std::make_shared<sysLogger>(tag, errs, sockets);
  auto connected = logger->Connect();
  if (!connected) return base::Fail(connected.error());
  return std::shared_ptr<Logger>(std::move(logger));
}

}  // namespace morvex::service
