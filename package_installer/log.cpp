#include "package_installer/log.h"

#include <easylogging++.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "package_installer/file_utils.h"
#include "package_installer/stack_unwind.h"

namespace morvex::installer {
namespace {

constexpr const char* kLoggerId = "default";
// The formatted level functions format into a buffer of this size: longer results are cut.
constexpr std::size_t kFormatBufferSize = 262144;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr int kCrashSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGINT};

// Hands one line to the library's writer for logger "default".
void WriteLine(el::Level level, const std::string& text) {
  el::base::Writer(level, __FILE__, __LINE__, ELPP_FUNC, el::base::DispatchAction::NormalLog)
          .construct(1, kLoggerId)
      << text;
}

// The path without the extension of its last component ("a/b.log" gives "a/b").
std::string WithoutExtension(const std::string& path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// A dated copy of the log whose stem is prefix without its "_": prefix + 12 digits + ".log".
bool IsDatedCopyName(const std::string& name, const std::string& prefix) {
  constexpr std::size_t kDigits = 12;
  constexpr std::string_view kSuffix = ".log";
  if (name.size() != prefix.size() + kDigits + kSuffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + kDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return name.ends_with(kSuffix);
}

std::tm LocalTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// How many of year, month, day, hour and minute a rolling period compares; 0 when the
// period is not known.
int PeriodFields(const std::string& period) {
  if (period == "MONTH" || period == "month") return 2;
  if (period == "DAY" || period == "day") return 3;
  if (period == "HOUR" || period == "hour") return 4;
  if (period == "MINUTE" || period == "minute") return 5;
  return 0;
}

}  // namespace

Log& Log::get() {
  static Log instance;
  return instance;
}

Log::~Log() { Finalise(); }

bool Log::Initialise(const std::string& path, int days) {
  {
    std::lock_guard lock(mutex_);
    if (initialised_) return false;
    fileName_ = path;
    preserveDays_ = days;
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    dateTimeFileRolling_ = true;
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Filename, path);
    rollingTime_ = "day";
    el::Helpers::installPreRollOutCallback([](const char* file, std::size_t size) {
      Log::get().RolloutHandler(file, size, BaseOnFileSize);
    });
    el::Helpers::setCrashHandler(unwindingCrashHandler);
    initialised_ = true;
  }
  Info(std::string("LOG INITIALISED"));
  return true;
}

bool Log::Finalise() {
  if (!initialised_) return false;
  Info(std::string("LOG FINALISED"));
  el::Helpers::uninstallPreRollOutCallback();
  return true;
}

#define MORVEX_INSTALLER_LEVEL_FUNCTIONS(Name, type)                        \
  bool Log::Name(const std::string& text) { return get().log(type, text); } \
  bool Log::Name(const char* format, ...) {                                 \
    va_list args;                                                           \
    va_start(args, format);                                                 \
    bool written = get().log(type, format, args);                           \
    va_end(args);                                                           \
    return written;                                                         \
  }
MORVEX_INSTALLER_LEVEL_FUNCTIONS(Fatal, kFatal)
MORVEX_INSTALLER_LEVEL_FUNCTIONS(Error, kError)
MORVEX_INSTALLER_LEVEL_FUNCTIONS(Warn, kWarn)
MORVEX_INSTALLER_LEVEL_FUNCTIONS(Info, kInfo)
MORVEX_INSTALLER_LEVEL_FUNCTIONS(Debug, kDebug)
#undef MORVEX_INSTALLER_LEVEL_FUNCTIONS

bool Log::log(int type, const std::string& text) {
  static constexpr el::Level kLevels[] = {el::Level::Fatal, el::Level::Error, el::Level::Warning,
                                          el::Level::Info, el::Level::Debug};
  if (type < kFatal || type > kDebug) return false;
  std::lock_guard lock(mutex_);
  if (dateTimeFileRolling_) RollIfDue();
  WriteLine(kLevels[type], text);
  return true;
}

bool Log::log(int type, const char* format, va_list args) {
  if (type < kFatal || type > kDebug) return false;
  // Most lines fit the small buffer; a longer one is formatted again at its size, cut as
  // the full buffer would cut it.
  char small[1024];
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;  // stays empty when the format cannot be applied
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    text.resize(std::min(static_cast<std::size_t>(n), kFormatBufferSize - 1));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return log(type, text);
}

const char* Log::TypeToString(int type) {
  switch (type) {
    case kFatal:
      return "FATAL";
    case kError:
      return "ERROR";
    case kWarn:
      return "WARN ";
    case kInfo:
      return "INFO ";
    case kDebug:
      return "DEBUG";
    default:
      return "UNKWN";
  }
}

void Log::RollIfDue() {
  if (fileName_.empty() || CompareDateTimeForRollingLog(fileName_)) return;
  struct stat st {};
  std::size_t size = ::stat(fileName_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // The library keeps the file open for appending: once emptied, its next line is the
  // first of the file.
  if (RolloutHandler(fileName_.c_str(), size, BaseOnDateTime)) {
    (void)::truncate(fileName_.c_str(), 0);
  }
}

bool Log::CompareDateTimeForRollingLog(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  int fields = PeriodFields(rollingTime_);
  bool knownRollingTime = fields != 0;
  ELPP_ASSERT(knownRollingTime, "Unrecognized log file rolling time [" << rollingTime_ << "]");
  if (!knownRollingTime) return true;
  std::tm now = LocalTime(Now());
  std::tm modified = LocalTime(st.st_mtime);
  const int nowFields[] = {now.tm_year, now.tm_mon, now.tm_mday, now.tm_hour, now.tm_min};
  const int modifiedFields[] = {modified.tm_year, modified.tm_mon, modified.tm_mday,
                                modified.tm_hour, modified.tm_min};
  return std::equal(nowFields, nowFields + fields, modifiedFields);
}

bool Log::RolloutHandler(const char* path, std::size_t, RollingLogFileBasis basis) {
  bool whole = true;
  if (basis == BaseOnDateTime) {
    std::tm day = LocalTime(Now() - kSecondsPerDay);
    std::string copy =
        fmt::format("{}_{:04d}{:02d}{:02d}{:02d}{:02d}.log", WithoutExtension(path),
                    day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, day.tm_hour, day.tm_min);
    whole = copyFile(path, copy.c_str());
  }
  CleanLogs();
  return whole;
}

void Log::CleanLogs() {
  auto slash = fileName_.rfind(separator());
  if (slash == std::string::npos || slash == 0) return;
  std::string dir = fileName_.substr(0, slash);
  std::string prefix = WithoutExtension(fileName_.substr(slash + 1)) + "_";
  std::int64_t keep = static_cast<std::int64_t>(GetPreserveDays()) * kSecondsPerDay;
  std::int64_t now = Now();
  for (DirIterator entry(dir.c_str()); entry.next();) {
    if (entry.isDir() || !IsDatedCopyName(entry.fileName(), prefix)) continue;
    std::string path = entry.filePath();
    struct stat st {};
    if (path == fileName_ || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - static_cast<std::int64_t>(st.st_ctime) > keep) removeFile(path.c_str());
  }
}

void Log::SetRollingTime(const std::string& period) {
  std::lock_guard lock(mutex_);
  rollingTime_ = period;
}

bool Log::copyFile(const char* source, const char* destination) {
  return CopyFileBytes(source, destination).Whole();
}

void Log::removeFile(const char* path) { (void)::unlink(path); }

std::string Log::GetFileName() const { return fileName_; }

int Log::GetPreserveDays() const { return preserveDays_ < 0 ? 0 : preserveDays_; }

void Log::SetNowForTest(std::function<std::int64_t()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

std::int64_t Log::Now() const {
  return now_ ? now_() : static_cast<std::int64_t>(std::time(nullptr));
}

void unwindingCrashHandler(int sig) {
  for (int s : kCrashSignals) std::signal(s, SIG_DFL);
  el::Helpers::logCrashReason(sig, false, el::Level::Fatal, kLoggerId);
  StackUnwind stack;
  std::ostringstream text;
  text << "======= Backtrace: =========\n" << stack;
  WriteLine(el::Level::Fatal, text.str());
  std::abort();
}

}  // namespace morvex::installer
