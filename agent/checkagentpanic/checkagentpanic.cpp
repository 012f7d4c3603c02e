#include "agent/checkagentpanic/checkagentpanic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"
#include "common/log/log.h"
#include "common/pathutil/pathutil.h"
#include "common/util/core/util.h"

namespace morvex::checkagentpanic {
namespace {

// A line longer than this (its line end included) ends the search.
constexpr size_t kMaxLineSize = 64 * 1024;
// The files are the agent's own; group members may read them, nobody else.
constexpr mode_t kStdFileMode = 0640;

struct State {
  std::mutex mu;
  int outFd = STDOUT_FILENO;
  int errFd = STDERR_FILENO;
  std::string lastPanicInfo;
  bool haveTimestamp = false;
  struct timespec lastPanicTimestamp {};
};

State& GetState() {
  static State s;
  return s;
}

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

bool HoldsKeyWord(std::string_view line) {
  for (std::string_view word : panicKeyWords) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// "2024-05-06 07:08:09" in the local time zone.
std::string LocalTimeText(const struct timespec& ts) {
  time_t seconds = ts.tv_sec;
  struct tm local {};
  if (::localtime_r(&seconds, &local) == nullptr) return "";
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// Opens path write-only with the extra flags and puts it onto target; false on failure
// (logged).
bool RedirectTo(const std::string& path, int extraFlags, int target) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, kStdFileMode));
  if (!fd || ::dup2(fd.Get(), target) < 0) {
    log::GetLogger().Errorf("Open file {} failed: {}", path, base::ErrnoText(errno));
    return false;
  }
  return true;
}

}  // namespace

std::string searchPanicInfoFromFile(const std::string& path,
                                    std::chrono::steady_clock::duration limit) {
  log::Entry logger = log::GetLogger().WithField("path", path);
  const auto deadline = std::chrono::steady_clock::now() + limit;

  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    logger.Errorf("Open stderr file failed: {}", base::Error::FromErrno("open " + path));
    return "";
  }

  std::string collected;
  bool inCrash = false;
  // Handles one line; false ends the search.
  auto handle = [&](std::string_view line) {
    bool expired = std::chrono::steady_clock::now() >= deadline;
    if (!IsBlank(line) && (inCrash || HoldsKeyWord(line))) {
      inCrash = true;
      size_t room = panicInfoSizeLimit - collected.size();
      if (room == 0) return false;
      collected.append(line.substr(0, room));
    }
    return !expired;
  };

  std::string pending;
  size_t start = 0;  // where the unread part of pending begins
  bool eof = false;
  char buf[32 * 1024];
  while (true) {
    size_t nl = pending.find('\n', start);
    if (nl != std::string::npos) {
      if (nl + 1 - start > kMaxLineSize) break;  // a line too long
      std::string_view line(pending.data() + start, nl + 1 - start);
      start = nl + 1;
      if (!handle(line)) break;
      continue;
    }
    if (pending.size() - start >= kMaxLineSize) break;  // a line too long
    if (eof) {
      if (start < pending.size()) handle(std::string_view(pending).substr(start));
      break;
    }
    pending.erase(0, start);
    start = 0;
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;  // a read error ends the file like its end
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
  return collected;
}

void RedirectStdouterr() {
  if (util::IsSystemdLinux()) return;
  log::Logger& logger = log::GetLogger();
  auto dir = pathutil::GetLogPath();
  if (!dir) {
    logger.WithError(dir.error())
        .Errorf("Get log directory {} for stdout/stderr file failed: ",
                pathutil::PathOf(dir.error()));
    return;
  }
  const std::string outPath = pathutil::Join(*dir, "morvex-service.out");
  const std::string errPath = pathutil::Join(*dir, "morvex-service.err");

  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.lastPanicInfo = searchPanicInfoFromFile(errPath);
  if (!s.lastPanicInfo.empty()) {
    struct stat st {};
    if (::stat(errPath.c_str(), &st) != 0) {
      logger.Errorf("Get stderr file[{}] info failed: {}", errPath,
                    base::Error::FromErrno("stat " + errPath));
    } else {
      s.lastPanicTimestamp = st.st_mtim;
      s.haveTimestamp = true;
    }
  }

  // What was printed before goes where it was meant to.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  if (RedirectTo(errPath, O_TRUNC, s.errFd)) logger.Infof("Redirect stderr to file: {}", errPath);
  if (RedirectTo(outPath, O_APPEND, s.outFd)) logger.Infof("Redirect stdout to file: {}", outPath);
}

void CheckAgentPanic(const ReportFunc& report) {
  State& s = GetState();
  int errFd;
  std::string info;
  bool haveTimestamp;
  struct timespec ts;
  {
    std::lock_guard lock(s.mu);
    errFd = s.errFd;
    info = s.lastPanicInfo;
    haveTimestamp = s.haveTimestamp;
    ts = s.lastPanicTimestamp;
  }
  struct CheckPoint {
    int fd;
    ~CheckPoint() { (void)base::WriteAll(fd, "Agent check point\n"); }
  } checkPoint{errFd};
  if (haveTimestamp && !info.empty() && report) {
    report({"panicTime", LocalTimeText(ts), "panicInfo", info});
  }
}

namespace internal {

void SetStdFdsForTest(int outFd, int errFd) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.outFd = outFd < 0 ? STDOUT_FILENO : outFd;
  s.errFd = errFd < 0 ? STDERR_FILENO : errFd;
}

void ResetForTest() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.lastPanicInfo.clear();
  s.haveTimestamp = false;
  s.lastPanicTimestamp = {};
}

std::string LastPanicInfo() {
  std::lock_guard lock(GetState().mu);
  return GetState().lastPanicInfo;
}

int64_t LastPanicUnixSeconds() {
  std::lock_guard lock(GetState().mu);
  return GetState().haveTimestamp ? GetState().lastPanicTimestamp.tv_sec : 0;
}

}  // namespace internal

}  // namespace morvex::checkagentpanic
