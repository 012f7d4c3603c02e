#include "daemon/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "base/fd.h"

namespace morvex::daemon {
namespace {

std::mutex logMu;
int logFd = -1;  // never closed: the log lives as long as the process

}  // namespace

std::string local_time_text(const char* format) {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

base::Result<void> install_log(const std::string& path) {
  std::lock_guard lock(logMu);
  if (logFd >= 0) return base::Fail(base::Error("a log is set up already"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Error::FromErrno("open " + path));
  logFd = fd;
  return {};
}

void log_line(LogLevel level, std::string_view message) {
  static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO"};
  std::string line = local_time_text("%Y-%m-%d %H:%M:%S");
  line += " [";
  line += kNames[static_cast<int>(level)];
  line += "] ";
  line += message;
  line += '\n';
  std::lock_guard lock(logMu);
  if (logFd >= 0) (void)base::WriteAll(logFd, line);
}

}  // namespace morvex::daemon
