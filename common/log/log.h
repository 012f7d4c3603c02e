// Package log: the process logger of the agent family (the agent, its subcommands, the
// plug-in manager and the updater): key=value text lines, one file per local day with a
// link to the current one. Depends on base and common/pathutil only.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace morvex::log {

// Most severe first; an entry is written when its level is at most the logger's.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};
inline constexpr Level defaultLevel = Level::kInfo;

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);

// One field value: text, a signed or unsigned integer, a real, a boolean, an error (kept
// as its message) or absent ("<nil>").
class FieldValue {
 public:
  FieldValue() = default;
  FieldValue(std::nullptr_t) {}
  FieldValue(const char* text) : v_(std::string(text)) {}
  FieldValue(std::string text) : v_(std::move(text)) {}
  FieldValue(std::string_view text) : v_(std::string(text)) {}
  FieldValue(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T n) : v_(static_cast<int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T n) : v_(static_cast<uint64_t>(n)) {}
  FieldValue(double d) : v_(d) {}
  FieldValue(const base::Error& e) : v_(e.Message()) {}

  // The value in its default text form.
  std::string Text() const;
  bool IsString() const { return std::holds_alternative<std::string>(v_); }

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool> v_;
};

// Keys sorted in byte order, as lines write them.
using Fields = std::map<std::string, FieldValue>;

// A map holding one field, "_pid" = the process id now.
Fields DefaultCommonFields();

// The longest value from outside (a server's reply, a provider's output) a log line or an
// error text carries whole.
inline constexpr std::size_t kMaxLoggedValue = 128;
// value when it has at most max bytes; else its first max bytes (not splitting a UTF-8
// character) followed by "...".
std::string Shorten(std::string_view value, std::size_t max = kMaxLoggedValue);

class Entry;

// Concatenates values the way a plain print does: a blank between two operands when
// neither is text.
template <typename... Args>
std::string Sprint(const Args&... args);
// Values separated by one blank.
template <typename... Args>
std::string Sprintln(const Args&... args);

// The logging interface of the process logger and of an entry carrying fields. Functions
// that log for a caller take one, so the caller's fields travel into their lines.
class FieldLogger {
 public:
  virtual ~FieldLogger() = default;

  virtual Entry WithField(std::string key, FieldValue value) const = 0;
  virtual Entry WithFields(const Fields& fields) const = 0;
  Entry WithError(const base::Error& err) const;

  // Whether an entry of this level would be written.
  virtual bool Enabled(Level level) const = 0;
  // Writes one entry. After a fatal entry the process ends with status 1; after a panic
  // entry a base::PanicException is thrown to the caller.
  virtual void Log(Level level, std::string message) const = 0;

#define MORVEX_LOG_LEVEL_FORMS(Name, LevelValue)                                                \
  template <typename... Args>                                                                   \
  void Name(const Args&... args) const {                                                        \
    if (Enabled(LevelValue)) Log(LevelValue, Sprint(args...));                                  \
  }                                                                                             \
  template <typename... Args>                                                                   \
  void Name##f(fmt::format_string<Args...> format, Args&&... args) const {                      \
    if (Enabled(LevelValue)) Log(LevelValue, fmt::format(format, std::forward<Args>(args)...)); \
  }                                                                                             \
  template <typename... Args>                                                                   \
  void Name##ln(const Args&... args) const {                                                    \
    if (Enabled(LevelValue)) Log(LevelValue, Sprintln(args...));                                \
  }
  MORVEX_LOG_LEVEL_FORMS(Trace, Level::kTrace)
  MORVEX_LOG_LEVEL_FORMS(Debug, Level::kDebug)
  MORVEX_LOG_LEVEL_FORMS(Info, Level::kInfo)
  MORVEX_LOG_LEVEL_FORMS(Warn, Level::kWarning)
  MORVEX_LOG_LEVEL_FORMS(Error, Level::kError)
  MORVEX_LOG_LEVEL_FORMS(Fatal, Level::kFatal)
  MORVEX_LOG_LEVEL_FORMS(Panic, Level::kPanic)
#undef MORVEX_LOG_LEVEL_FORMS
};

// What the formatter sees of one entry.
struct EntryData {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

// The text line format: time, level, msg (left out when empty), then the other fields
// sorted by key; common fields are added to every line.
class CustomTextFormatter {
 public:
  CustomTextFormatter() = default;
  explicit CustomTextFormatter(Fields commonFields) : CommonFields(std::move(commonFields)) {}
  // One line ending in "\n".
  base::Result<std::string> Format(EntryData entry) const;

  Fields CommonFields;
};

// Where the logger's lines go; one Write per line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<void> Write(std::string_view line) = 0;
};

// Receives the logger's own failures instead of having them printed.
using ErrorCallback = std::function<void(const base::Error&)>;

// The process logger.
class Logger final : public FieldLogger {
 public:
  // Output standard error, level info, the default error callback, a formatter holding
  // DefaultCommonFields().
  Logger();

  Entry WithField(std::string key, FieldValue value) const override;
  Entry WithFields(const Fields& fields) const override;
  bool Enabled(Level level) const override;
  void Log(Level level, std::string message) const override;

  void SetOutput(std::shared_ptr<Writer> output);
  void SetFormatter(CustomTextFormatter formatter);
  void SetLevel(Level level);
  // Replaces the error callback while holding the logger's lock.
  void SetErrorCallback(ErrorCallback callback);
  // What a fatal entry does after it is written (ends the process with status 1).
  void SetExitFunc(std::function<void(int)> exitFunc);
  // The clock that stamps entries.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

  // Writes an entry with fields; the entry's own forms call this.
  void LogEntry(const Fields& fields, Level level, std::string message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A logger plus a set of fields. Writing an entry never changes its fields.
class Entry final : public FieldLogger {
 public:
  Entry(const Logger* logger, Fields fields) : logger_(logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, FieldValue value) const override;
  Entry WithFields(const Fields& fields) const override;
  bool Enabled(Level level) const override { return logger_->Enabled(level); }
  void Log(Level level, std::string message) const override {
    logger_->LogEntry(fields_, level, std::move(message));
  }
  const Fields& GetFields() const { return fields_; }

 private:
  const Logger* logger_;
  Fields fields_;
};

// Sets up the process logger: daily files named fileName + ".YYYYMMDD" in the log
// directory (logPath + "/log" when logPath is given), a link fileName to the current one.
void InitLog(const std::string& fileName, const std::string& logPath, bool ignoreRotationError);

// The process logger; sets up the fallback log "morvex_pellon_test" when none is.
Logger& GetLogger();

// Whether loggers set up from now on may write to standard error: a log file that cannot be
// used, and the logger's own failures, are reported there (on by default). Off, for programs
// whose standard streams are read by a machine, such lines are dropped.
void SetStandardErrorFallback(bool on);

// --- implementation of the print helpers ---

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string ToText(const T& v) {
  if constexpr (kIsText<T>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, base::Error>) {
    return v.Message();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}
}  // namespace detail

template <typename... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  (
      [&] {
        constexpr bool isText = detail::kIsText<Args>;
        if (!first && !isText && !prevText) out += ' ';
        out += detail::ToText(args);
        prevText = isText;
        first = false;
      }(),
      ...);
  return out;
}

template <typename... Args>
std::string Sprintln(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += detail::ToText(args), first = false), ...);
  return out;
}

}  // namespace morvex::log
