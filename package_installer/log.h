// Package installer: the package installer's own services (its log, files and MD5 digests,
// directory layout, version order, OS facts). It depends on base only: the agent family's
// log, paths and version rules are kept apart from these on purpose.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace morvex::installer {

// Why a log file is rolled.
enum RollingLogFileBasis {
  BaseOnFileSize = 0,  // the file reached the logging library's maximum size
  BaseOnDateTime = 1,  // the rolling period changed since the file's last modification
};

// The installer's one log: "morvex_installer.log" written through the logging library
// (logger "default", its default line format), with a dated copy of the file at the first
// line of each new rolling period and the old copies deleted.
//
// The time-based roll is a test before each line written through log(): when the local
// time now and the file's modification time differ in the period's fields, the file is
// copied to "<name>_YYYYMMDDhhmm.log" stamped one day before now, the old copies are
// cleaned up, and (only when the copy was written whole) the file is emptied, so the line
// that caused the roll is the first of the emptied file.
class Log {
 public:
  enum Type : int { kFatal = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

  // The instance, created at its first use (in main, after the library's own storage, so
  // it is destroyed before that storage at exit).
  static Log& get();

  // Sets the log up on path, keeping dated copies for days days. False when it had been
  // set up before (nothing changes then).
  bool Initialise(const std::string& path, int days);
  // Logs "LOG FINALISED" and removes the roll-out callback; false when never set up.
  // Runs at exit.
  bool Finalise();

  // The level functions: a ready text, written unchanged, or a printf-style format whose
  // result is cut to 262,143 characters. True when the line was handed to the library.
  static bool Fatal(const std::string& text);
  static bool Error(const std::string& text);
  static bool Warn(const std::string& text);
  static bool Info(const std::string& text);
  static bool Debug(const std::string& text);
  static bool Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static bool Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static bool Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static bool Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
  static bool Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // The common path of the level functions; false for a type outside kFatal..kDebug.
  bool log(int type, const std::string& text);
  bool log(int type, const char* format, va_list args) __attribute__((format(printf, 3, 0)));

  // "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", or "UNKWN" for any other value.
  static const char* TypeToString(int type);

  // The roll-out handler: for BaseOnDateTime the dated copy of path, then CleanLogs. True
  // when the file may be emptied: the copy was written whole and closed (always true for
  // BaseOnFileSize, where the library empties the file itself).
  bool RolloutHandler(const char* path, std::size_t size, RollingLogFileBasis basis);
  // Deletes this log's dated copies (regular files named "<name>_" + 12 digits + ".log"
  // beside the log) whose status changed more than the preservation period ago.
  void CleanLogs();
  // True when no time-based roll is due for the file at path: its modification time and
  // now fall in the same rolling period, or its status cannot be read.
  bool CompareDateTimeForRollingLog(const std::string& path) const;

  // The rolling period: "MONTH"/"month", "DAY"/"day" (set by Initialise), "HOUR"/"hour" or
  // "MINUTE"/"minute". Any other value is reported on standard error at each test and
  // never rolls.
  void SetRollingTime(const std::string& period);

  // Copies source to destination (never through a link at destination); true when every
  // byte was written and the copy closed without error.
  static bool copyFile(const char* source, const char* destination);
  static void removeFile(const char* path);
  static char separator() { return '/'; }
  std::string GetFileName() const;
  int GetPreserveDays() const;

  // Test seam: the clock read as "now" (seconds since the epoch); empty restores the real
  // one.
  void SetNowForTest(std::function<std::int64_t()> now);

 private:
  Log() = default;
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  std::int64_t Now() const;
  // Runs the time-based test and the roll before a line; mutex_ is held.
  void RollIfDue();

  mutable std::mutex mutex_;  // one line (test, roll, write) at a time
  bool initialised_ = false;
  bool dateTimeFileRolling_ = false;
  std::string fileName_;
  int preserveDays_ = 0;
  std::string rollingTime_ = "day";
  std::function<std::int64_t()> now_;
};

// The crash handler: default actions back, the crash-reason line and a backtrace at FATAL,
// then abort, so the process ends by SIGABRT.
void unwindingCrashHandler(int sig);

}  // namespace morvex::installer
