// The service's loggers: the console logger (standard error) and the client of the local
// system log.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace morvex::service {

enum class LogSeverity { kError, kWarning, kInfo };

namespace detail {

template <typename T>
constexpr bool isText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
std::string formatOne(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, const base::Error&>) {
    return static_cast<const base::Error&>(v).Message();
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace detail

// The values in their default text form, one after the other, with a blank between two
// neighbours when neither of them is text.
template <typename... Args>
std::string Sprint(const Args&... values) {
  std::string out;
  bool first = true;
  bool prevText = false;
  (
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        constexpr bool text = detail::isText<T>;
        if (!first && !text && !prevText) out += ' ';
        out += detail::formatOne(v);
        first = false;
        prevText = text;
      }(values),
      ...);
  return out;
}

// A logger of the service: the plain forms format their values with Sprint, the f forms
// apply the format. Each returns the send error, if any.
class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one formatted message at `severity`.
  virtual base::Result<void> Write(LogSeverity severity, const std::string& message) = 0;

  template <typename... Args>
  base::Result<void> Error(const Args&... values) {
    return Write(LogSeverity::kError, Sprint(values...));
  }
  template <typename... Args>
  base::Result<void> Errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Write(LogSeverity::kError, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  base::Result<void> Warning(const Args&... values) {
    return Write(LogSeverity::kWarning, Sprint(values...));
  }
  template <typename... Args>
  base::Result<void> Warningf(fmt::format_string<Args...> format, Args&&... args) {
    return Write(LogSeverity::kWarning, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  base::Result<void> Info(const Args&... values) {
    return Write(LogSeverity::kInfo, Sprint(values...));
  }
  template <typename... Args>
  base::Result<void> Infof(fmt::format_string<Args...> format, Args&&... args) {
    return Write(LogSeverity::kInfo, fmt::format(format, std::forward<Args>(args)...));
  }
};

// Writes each message as one line to `out`: "I: ", "W: " or "E: ", the local time of day
// (hh:mm:ss) and a blank, the message, and a line end unless the message ends with one.
// Never fails.
class consoleLogger final : public Logger {
 public:
  explicit consoleLogger(std::FILE* out = stderr) : out_(out) {}
  base::Result<void> Write(LogSeverity severity, const std::string& message) override;

 private:
  std::FILE* out_;
};

// The process-wide console logger (standard error).
std::shared_ptr<Logger> ConsoleLogger();

// The local system log's sockets, tried in this order.
std::vector<std::string> DefaultSyslogSockets();

// A client of the local system log tagged `tag` (facility 0); connects to the first of
// `sockets` that accepts. Fails with the connection error when none does. A failed send is
// returned and also put on `errs` when it is given (waiting until the queue takes it).
base::Result<std::shared_ptr<Logger>> NewSysLogger(
    const std::string& tag, base::Chan<base::Error>* errs,
    const std::vector<std::string>& sockets = DefaultSyslogSockets());

}  // namespace morvex::service
