#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvex::base {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

std::string_view DropEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {}

std::optional<std::string_view> LineReader::Next() {
  while (!done_) {
    const char* begin = buf_.data() + start_;
    std::size_t avail = buf_.size() - start_;
    if (const void* nl = std::memchr(begin + scanned_, '\n', avail - scanned_)) {
      std::size_t len = static_cast<const char*>(nl) - begin;
      std::string_view line = DropEnd(std::string_view(begin, len));
      if (line.size() > maxLine_) break;
      start_ += len + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = avail;
    if (avail > maxLine_ + 1) break;  // no room left for a line end that would still fit
    if (eof_) {
      if (avail == 0) {
        done_ = true;
        return std::nullopt;
      }
      std::string_view line = DropEnd(std::string_view(begin, avail));
      if (line.size() > maxLine_) break;
      done_ = true;
      start_ = buf_.size();
      return line;
    }
    // Keep the unread tail only, then read more after it.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kReadSize);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kReadSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int e = errno;
      buf_.resize(old);
      err_ = Error::FromErrno(e, "read");
      done_ = true;
      return std::nullopt;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
  if (!done_) {
    done_ = true;
    err_ = Error("line longer than " + std::to_string(maxLine_) + " bytes");
  }
  return std::nullopt;
}

}  // namespace morvex::base
