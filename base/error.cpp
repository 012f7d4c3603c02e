#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/context.h"

namespace morvex::base {

Error::Error(std::string message)
    : state_(std::make_shared<const State>(State{std::move(message), nullptr, 0, nullptr})) {}

Error::Error(std::string message, Error cause)
    : state_(std::make_shared<const State>(State{
          std::move(message), std::make_unique<const Error>(std::move(cause)), 0, nullptr})) {}

Error Error::FromErrno(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += ErrnoText(err);
  return Error(std::make_shared<const State>(State{std::move(text), nullptr, err, nullptr}));
}

Error Error::FromErrno(std::string_view context) { return FromErrno(errno, context); }

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(
      std::make_shared<const State>(State{std::move(message), nullptr, 0, std::move(detail)}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        Error cause) {
  return Error(std::make_shared<const State>(State{
      std::move(message), std::make_unique<const Error>(std::move(cause)), 0, std::move(detail)}));
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->state_->err != 0) return e->state_->err;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->state_ == target.state_) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

const Error& ErrCanceled() {
  static const Error kErr("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr("context deadline exceeded");
  return kErr;
}

}  // namespace morvex::base
