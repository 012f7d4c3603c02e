// Package base: plumbing any program of the family may use (errors as values, file
// descriptors, file locks, the atomic file replace, channels, the crash guard, atomics,
// cancel flags, UTF-8 and ASCII text helpers, the one child-process spawner and executil
// on it). It depends on nothing of the project.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace morvex::base {

// Typed information an error may carry (a status code, a parse position, ...). Derive
// from it and read it back with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// An immutable error value: a message, an optional cause (the wrapped error), an optional
// errno and an optional typed detail. Copies share their state; sentinel errors are
// compared by identity with Is().
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, Error cause);

  // An error from a system call: "<context>: <strerror(err)>", remembering err.
  static Error FromErrno(int err, std::string_view context);
  // The same with errno as it is now.
  static Error FromErrno(std::string_view context);
  // A new error carrying a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          Error cause);

  // The complete text, causes included when they were wrapped into it.
  const std::string& Message() const { return state_->message; }
  const char* what() const { return state_->message.c_str(); }

  // The wrapped error, or nullptr.
  const Error* Cause() const { return state_->cause.get(); }
  // The first errno on the chain, 0 when there is none.
  int Errno() const;
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  // The first detail of type T on the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* d = dynamic_cast<const T*>(e->state_->detail.get())) return d;
    }
    return nullptr;
  }

  bool operator==(const Error& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::string message;
    std::unique_ptr<const Error> cause;
    int err = 0;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// The failing side of a Result: `return Fail(err);`.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// A new error with a formatted message (the format is checked at compile time).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause`: the message is "<formatted text>: <cause's message>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += ": ";
  text += cause.Message();
  return Error(std::move(text), cause);
}

// The errno phrase of the C library for err (thread safe).
std::string ErrnoText(int err);

}  // namespace morvex::base

template <>
struct fmt::formatter<morvex::base::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const morvex::base::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
